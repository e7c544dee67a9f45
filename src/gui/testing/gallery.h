// The frame of a gallery program, which photographs windows and dialogs as
// PNG files for scripts/screenshots:
//   <program> [-variant light|dark] [-system-palette dark] [-out FOLDER]
// With -system-palette dark the desktop's palette is a dark one before the
// app's theme is installed over it, in either variant.
#pragma once

#include <QApplication>
#include <memory>
#include <string>
#include <string_view>

class QWidget;

namespace velmora::gui::testing {

class Gallery {
 public:
  // Reads the command line, makes the program's QApplication, gives it the
  // desktop palette asked for and installs the app's theme in the variant
  // asked for. `argc` outlives the Gallery.
  Gallery(int& argc, char** argv);
  ~Gallery();

  // The variant asked for: "light" (the default) or "dark".
  const std::string& Variant() const { return variant_; }

  // Lets `w` draw as it stands (it is not shown here) and writes its picture
  // to FOLDER/<name>-<variant>.png, printing the file's path. When `w` is
  // null or the file cannot be written, says so on standard error and counts
  // a failure.
  void Save(QWidget* w, std::string_view name);

  // The program's exit status: 0 when every picture was written, else 1.
  int ExitCode() const { return failed_ ? 1 : 0; }

 private:
  std::string variant_ = "light";
  std::string out_ = ".";
  int failed_ = 0;
  std::unique_ptr<QApplication> app_;
};

}  // namespace velmora::gui::testing
