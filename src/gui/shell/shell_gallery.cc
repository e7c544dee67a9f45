// The settings window on each of its pages, as PNG files:
//   shell_gallery [-variant light|dark] [-out FOLDER]
// writes FOLDER/window-<page>-<variant>.png for every page, then quits. The
// settings are empty (a first start), so the Get started page is the first.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "app/shell/app.h"
#include "gui/shell/qt_ui.h"
#include "gui/theme.h"

using namespace velmora;

int main(int argc, char** argv) {
  std::string variant = "light", out = ".";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "-variant")) variant = argv[i + 1];
    else if (!std::strcmp(argv[i], "-out")) out = argv[i + 1];
  }
  QApplication qapp(argc, argv);
  gui::InstallTheme(qapp, variant == "dark" ? gui::DarkDesktopPalette() : QApplication::palette());

  app::RunOptions opts;
  opts.version = "0.3.3";
  opts.watch_signals = false;
  opts.load = []() -> Result<config::Config> { return config::Config{}; };
  opts.monitor.network = [](const Context&) -> Error { return {}; };
  int failed = 0;
  Error err = app::Run(std::move(opts), [&](app::App& a) -> Result<std::shared_ptr<app::Ui>> {
    auto ui = std::make_shared<gui::QtUi>(a);
    // After the first health check has coloured the network line.
    QTimer::singleShot(1500, qApp, [&a, u = ui.get(), &failed, variant, out] {
      for (std::string_view key : app::kPageKeys) {
        a.Navigate(key);
        u->ShowWindow();
        QApplication::processEvents();
        std::string file = out + "/window-" + std::string(key) + "-" + variant + ".png";
        if (!u->window()->grab().save(QString::fromStdString(file))) {
          std::fprintf(stderr, "cannot write %s\n", file.c_str());
          failed++;
          continue;
        }
        std::printf("%s\n", file.c_str());
      }
      a.Quit();
    });
    return std::shared_ptr<app::Ui>(ui);
  });
  if (err) {
    std::fprintf(stderr, "error: %s\n", err.message().c_str());
    return 1;
  }
  return failed ? 1 : 0;
}
