/*
 * Puts the app's window, tray icon and dialogs on Qt Widgets and hands clicks back to the app.
 * Work from other threads comes in through Post, which queues it on a receiver object; several of
 * the methods that touch widgets assert that they run on the UI thread. Page builders have to be
 * registered before BuildWindow, which looks them up once and otherwise keeps a titled
 * placeholder. With the desktop parts given, BuildWindow also makes the Settings page and the
 * banner, and a single update view refreshes both. Uninstalling goes from a confirmation through a
 * progress dialog to a result dialog.
 */
#include "gui/shell/qt_ui.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QLayout>
#include <QMessageBox>
#include <QMetaObject>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <cassert>

#include "branding/branding.h"
#include "gui/icons.h"
#include "gui/pictures.h"
#include "gui/shell/pages.h"
#include "gui/theme.h"

namespace velmora::gui {

namespace {

// QApplication takes argc by reference and goes on using argv, so both must live as long as the
// application object.
int g_argc = 1;
char g_arg0[] = "velmora";
char* g_argv[] = {g_arg0, nullptr};

// Widgets belong to the UI thread: background work reaches them through Post.
void AssertUiThread() { assert(QThread::currentThread() == qApp->thread()); }

}  // namespace

QtUi::QtUi(app::App& app, std::shared_ptr<app::Desktop> desktop) : app_(app), desktop_(std::move(desktop)) {
  if (!QApplication::instance()) {
    // An application object that exists already keeps its owner and its theme; only one made here
    // is themed and destroyed with this object.
    own_app_ = std::make_unique<QApplication>(g_argc, g_argv);
    InstallTheme(*own_app_, QApplication::palette());
  }
  QGuiApplication::setApplicationName("Velmora");
  QGuiApplication::setApplicationVersion(QString::fromStdString(app.version));
  QGuiApplication::setDesktopFileName("one.quorvel.velmora");
  // The app lives in the tray: a hidden window does not end it.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  // Made on the constructing thread, so that thread's event loop runs what Post queues.
  receiver_ = std::make_unique<QObject>();
}

QtUi::~QtUi() {
  // The receiver goes first, so no queued work or connection that has it as context can run
  // against widgets that are being destroyed. The tray goes before the menu, which it points to
  // but does not own.
  receiver_.reset();
  tray_.reset();
  menu_.reset();
  window_.reset();
}

void QtUi::Post(std::function<void()> f) {
  // Queued even when called on the UI thread: f runs on a later turn of the event loop, not inside
  // the caller.
  QMetaObject::invokeMethod(receiver_.get(), std::move(f), Qt::QueuedConnection);
}

bool QtUi::TrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtUi::BuildWindow() {
  AssertUiThread();
  window_ = std::make_unique<Window>(QString::fromStdString(app_.version),
                                     [this](std::string_view key) { app_.Navigate(key); });
  app::App* a = &app_;
  WelcomeActions welcome;
  // The page changes first; without a sign-in hook that is all that happens.
  welcome.first_account = [a](const std::string& kind) {
    a->Navigate(app::kPageAccounts);
    if (a->hooks.sign_in_kind) a->hooks.sign_in_kind(*a, kind);
  };
  welcome.s3_storage = [a] {
    a->Navigate(app::kPageAccounts);
    if (a->hooks.s3_dialog) a->hooks.s3_dialog(*a);
  };
  // The placeholder is already built when this is called, so it is deleted here if a registered
  // builder supplies the page instead.
  auto page = [this](std::string_view key, QWidget* placeholder) {
    auto it = builders_.find(key);
    if (it == builders_.end()) return placeholder;
    delete placeholder;
    return it->second();
  };
  window_->AddPage(app::kPageWelcome, BuildWelcomePage(welcome));
  window_->AddPage(app::kPageDrives,
                   page(app::kPageDrives, TitledPage("Drives", "Folders mounted in your file manager. Office documents open live "
                                                               "in Word, Excel and PowerPoint.")));
  window_->AddPage(app::kPageAdd, page(app::kPageAdd, TitledPage("Add drive", "Mount a SharePoint, Teams, OneDrive, "
                                                                             "Google Drive or S3 folder as a drive in "
                                                                             "your file manager. Nothing is synced.")));
  window_->AddPage(app::kPageAccounts,
                   page(app::kPageAccounts,
                        TitledPage("Accounts", "Accounts and storage Velmora can mount drives from.")));
  // Without the desktop parts settings_ keeps its null widgets, banner_ stays null and no update
  // view is asked for.
  if (!desktop_) {
    window_->AddPage(app::kPageSettings,
                     page(app::kPageSettings, TitledPage("Settings", "Options that apply to every drive.")));
    return;
  }
  app::Desktop* d = desktop_.get();
  settings_ = BuildSettingsPage(*d, [this] { ConfirmUninstall(); });
  window_->AddPage(app::kPageSettings, settings_.page);
  banner_ = new UpdateBanner([d] { d->RunUpdate(); }, [d] { d->Later(); });
  // The banner joins the slot before its first Show, because Show finds the slot as its parent.
  // The default view then starts with both shut.
  window_->BannerSlot()->layout()->addWidget(banner_);
  banner_->Show({});
  d->SetScreens({.show_update =
                     [this, d](const app::UpdateView& v) {
                       banner_->Show(v);
                       ShowUpdateCard(settings_, v, d->VersionLine());
                     },
                 .open_url = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); }});
  // The login item's state, as the system has it now.
  a->Go("refresh login toggle", [d] { d->Settings().RefreshLoginToggle(); });
}

void QtUi::ConfirmUninstall() {
  AssertUiThread();
  // confirm_ and progress_ are QPointers: they turn null when their dialog is deleted, and while
  // either dialog exists another press is ignored.
  if (!desktop_ || confirm_ || progress_) return;
  confirm_ = UninstallConfirmDialog(window_.get(), desktop_->InBundle());
  // open() returns at once, so the rest of the flow hangs on the accepted signal.
  QObject::connect(confirm_, &QDialog::accepted, receiver_.get(), [this] { RunUninstall(); });
  confirm_->open();
}

void QtUi::RunUninstall() {
  progress_ = new UninstallProgressDialog(window_.get());
  progress_->setAttribute(Qt::WA_DeleteOnClose);
  progress_->open();
  app::Desktop* d = desktop_.get();
  d->RunUninstall(
      [this](const std::string& text) {
        if (progress_) progress_->SetLabel(QString::fromStdString(text));
      },
      [this, d](const std::vector<std::string>& problems) {
        // close() would go through reject(), which this dialog overrides to do nothing, so it is
        // hidden instead. Hiding does not delete it: progress_ stays set and keeps
        // ConfirmUninstall from starting again.
        if (progress_) progress_->hide();
        result_ = UninstallResultDialog(window_.get(), problems, [d] { d->FinishUninstall(); });
        result_->open();
      });
}

void QtUi::ShowWindow() {
  AssertUiThread();
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void QtUi::FocusWindow() {
  AssertUiThread();
  window_->raise();
  window_->activateWindow();
}

bool QtUi::HasPage(std::string_view key) { return window_->PageFor(key) != nullptr; }

void QtUi::ShowPage(std::string_view key) {
  AssertUiThread();
  window_->ShowPage(key);
}

void QtUi::SetNavVisible(std::string_view key, bool visible) { window_->SetNavVisible(key, visible); }

void QtUi::ShowStep(int step) {
  // Recorded even when no handler is set, so Step() still tells what was asked for.
  step_ = step;
  if (show_step_) show_step_(step);
}

void QtUi::OpenDriveSettings(const config::Profile& p) {
  if (drive_settings_) drive_settings_(p);
  else app_.log.Debug("drive settings", {{"label", p.label}});
}

void QtUi::SetPage(std::string_view key, std::function<QWidget*()> build) {
  builders_[std::string(key)] = std::move(build);
}

void QtUi::SetTrayMenu(const std::vector<app::TrayItem>& items) {
  AssertUiThread();
  auto menu = std::make_unique<QMenu>(QString(app::kTrayTitle.data()));
  for (const app::TrayItem& item : items) {
    if (item.separator) {
      menu->addSeparator();
      continue;
    }
    QAction* act = menu->addAction(QString::fromStdString(item.label));
    act->setEnabled(!item.disabled);
    if (item.quit_item) act->setMenuRole(QAction::QuitRole);
    // Copied because the item belongs to the caller's list, while the connection lives as long as
    // the menu.
    app::TrayAction what = item.action;
    QObject::connect(act, &QAction::triggered, [this, what] { app_.TrayChosen(what); });
  }
  if (!tray_) {
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setToolTip("Velmora");
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason r) {
      // A click on the icon itself opens the window; the menu has its own button.
      if (r == QSystemTrayIcon::Trigger) app_.ShowWindow();
    });
  }
  // setContextMenu takes no ownership, so the tray is pointed at the new menu before the old one
  // is given up.
  tray_->setContextMenu(menu.get());
  // The menu may be rebuilt from a click on one of its own items (Update to X…): the old one is deleted
  // only once that event is over, never from inside it.
  if (menu_) menu_.release()->deleteLater();
  menu_ = std::move(menu);
  // A tray icon without a picture is not shown yet; SetTrayIcon shows it once it has set one.
  if (!tray_->icon().isNull()) tray_->show();
}

void QtUi::SetTrayIcon(app::Status s) {
  AssertUiThread();
  // The badge scales the whole logo: drawn once per status.
  auto it = icons_.find(static_cast<int>(s));
  if (it == icons_.end()) {
    // The two Status enums are matched by number, so their values must be kept in step.
    const auto status = static_cast<branding::Status>(static_cast<int>(s));
    QImage img = ToQImage(branding::Badge(branding::Logo(), status, 64));
    it = icons_.emplace(static_cast<int>(s), QIcon(QPixmap::fromImage(img))).first;
  }
  if (!tray_) tray_ = std::make_unique<QSystemTrayIcon>();
  tray_->setIcon(it->second);
  tray_->show();
}

void QtUi::SetNetwork(health::State s) {
  AssertUiThread();
  // The colour comes from the app status the state maps to, the words from the health state
  // itself.
  window_->SetNetwork(StatusQColor(static_cast<int>(app::StatusFor(s))),
                      QString::fromStdString("Network: " + health::String(s)));
}

void QtUi::RefreshDrives() {
  if (refresh_drives_) refresh_drives_();
  app_.RefreshWelcomeNav();
}

void QtUi::ShowError(const Error& err) {
  AssertUiThread();
  // Not modal to the whole app: the tray and background work go on while it is open.
  auto* box = new QMessageBox(QMessageBox::NoIcon, "Velmora", QString::fromStdString(err.message()),
                              QMessageBox::NoButton, window_.get());
  box->setTextFormat(Qt::PlainText);  // the message may be a server's words
  box->setIconPixmap(DrawIcon("error", ThemeColor("error"), box->style()->pixelMetric(QStyle::PM_MessageBoxIconSize)));
  // A button of our own rather than a standard one, to which a style may add its stock icon.
  box->setDefaultButton(box->addButton("OK", QMessageBox::AcceptRole));
  // open() does not wait, so the box has to delete itself when it is closed.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void QtUi::OnStop(std::function<void()> hook) {
  // Further calls add further hooks. A hook must not be empty, since calling an empty
  // std::function throws, and it no longer fires once receiver_ is gone.
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, receiver_.get(), [hook = std::move(hook)] { hook(); });
}

void QtUi::Exec() { QApplication::exec(); }

void QtUi::Quit() {
  // In Qt 6 quit() first asks the windows to close, and one that refuses stops it, so the main
  // window is told beforehand.
  if (window_) window_->AllowClose();
  QCoreApplication::quit();
}

namespace {

// Without a display Qt ends the process; say what is missing instead.
bool NoDisplay() {
  // An application object that exists has already found its platform, and QT_QPA_PLATFORM may name
  // one that needs no display, such as offscreen. A variable set to nothing counts as unset. With
  // DISPLAY=:0 alone the answer is false.
  return !QApplication::instance() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
         qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace

Result<std::shared_ptr<app::Ui>> MakeQtUi(app::App& app) {
  if (NoDisplay()) return ErrNoDisplay;
  return std::shared_ptr<app::Ui>(std::make_shared<QtUi>(app));
}

app::UiFactory QtUiFactory(std::shared_ptr<app::Desktop> desktop) {
  // The factory holds its own share of the desktop parts, so they stay alive until it is called.
  return [desktop](app::App& app) -> Result<std::shared_ptr<app::Ui>> {
    if (NoDisplay()) return ErrNoDisplay;
    return std::shared_ptr<app::Ui>(std::make_shared<QtUi>(app, desktop));
  };
}

}  // namespace velmora::gui
