// The Drives page on Qt Widgets and the Drive settings dialog: the page shows
// the cards app::Drives makes (it is its DrivesView) and hands each press to
// `actions`; the dialog edits a copy of a profile.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>

#include "app/drives/drives.h"
#include "gui/form_dialog.h"

namespace velmora::gui {

class Toggle;

// What the page's and the dialog's buttons do.
struct DrivesActions {
  std::function<void()> add_drive;  // the wizard's page
  std::function<void()> add_demo;
  std::function<void(const config::Profile&)> remount;
  std::function<void(const config::Profile&)> forget;  // "Forget" and "Unmount"
  std::function<void(const config::Profile&)> settings;
  // The dialog: the picture of a profile, and reading a chosen image file.
  std::function<QImage(const config::Profile&, int size)> picture;
  std::function<Error(const std::string& path)> choose_image;
  std::function<void(const Error&)> show_error;
};

// "Drive settings", 600 wide: the preview and the name with the drive's
// details; the icon, colour and image; the switches; "Save" and "Cancel".
class DriveSettingsDialog : public FormDialog {
 public:
  DriveSettingsDialog(const app::DriveEdit& edit, DrivesActions actions, QWidget* parent = nullptr);

  // The profile as the dialog's entries make it.
  config::Profile Edited() const;
  // What choosing `path` in the file dialog does.
  void UseImage(const std::string& path);
  void UseBuiltIn();

  QLabel* Preview() const { return preview_; }
  QLineEdit* Name() const { return name_; }
  QLabel* Details() const { return details_; }
  QComboBox* Icon() const { return icon_; }
  QComboBox* Colour() const { return colour_; }
  QLabel* FileLabel() const { return file_; }
  Toggle* AutoMount() const { return auto_mount_; }
  Toggle* AutoRemount() const { return auto_remount_; }
  Toggle* ReadOnly() const { return read_only_; }  // null for the demo drive
  QPushButton* SaveButton() const { return save_; }
  // The image the preview was last drawn from ("" for the built-in glyph).
  const std::string& Image() const { return image_; }

 private:
  void Redraw();

  const config::Profile base_;
  DrivesActions actions_;
  std::string image_;
  QLabel* preview_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLabel* details_ = nullptr;
  QComboBox *icon_ = nullptr, *colour_ = nullptr;
  QLabel* file_ = nullptr;
  Toggle *auto_mount_ = nullptr, *auto_remount_ = nullptr, *read_only_ = nullptr;
  QPushButton* save_ = nullptr;
};

class DrivesPage : public QWidget, public app::DrivesView {
 public:
  explicit DrivesPage(DrivesActions actions, QWidget* parent = nullptr);

  void ShowDrives(const std::vector<app::DriveCard>& cards) override;
  void EditDrive(const app::DriveEdit& edit,
                 std::function<void(const config::Profile&, std::shared_ptr<app::FormAnswer>)> save) override;

  QWidget* DriveBox() const { return box_; }
  QPushButton* AddButton() const { return add_; }
  QPushButton* DemoButton() const { return demo_; }
  DriveSettingsDialog* Dialog() const { return dialog_.data(); }

 private:
  DrivesActions actions_;
  QWidget* box_ = nullptr;
  QVBoxLayout* layout_ = nullptr;
  QPushButton *add_ = nullptr, *demo_ = nullptr;
  QPointer<DriveSettingsDialog> dialog_;
};

}  // namespace velmora::gui
