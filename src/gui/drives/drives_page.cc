/*
 * Shows one card per drive and lets the user edit a drive's profile in a dialog. ShowDrives()
 * discards the old cards and builds new ones from the list it gets, so a card keeps nothing
 * between calls. Presses leave through the DrivesActions callbacks, and an empty callback is
 * skipped. The dialog holds an unchanged base profile beside its entries; Edited() joins the two,
 * both to redraw the preview and to hand the result to the save callback given to EditDrive().
 */
#include "gui/drives/drives_page.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <filesystem>

#include "branding/branding.h"
#include "gui/pictures.h"
#include "gui/shell/pages.h"
#include "gui/shell/window.h"
#include "gui/theme.h"
#include "gui/toggle.h"
#include "gui/widgets.h"

namespace velmora::gui {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A picture drawn at its own size, shown scaled into a side by side cell.
QLabel* PictureCell(const QImage& img, int side) {
  auto* l = new QLabel;
  l->setFixedSize(side, side);
  // Twice the pixels at a device pixel ratio of 2 keeps the picture sharp on dense screens: for a
  // side of 44 the image is scaled to fit 88 x 88 pixels and still takes up 44 x 44 in the layout.
  QPixmap pm = QPixmap::fromImage(img.scaled(side * 2, side * 2, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  pm.setDevicePixelRatio(2);
  l->setPixmap(pm);
  return l;
}

QFrame* Separator() {
  auto* f = new QFrame;
  f->setFrameShape(QFrame::HLine);
  f->setFrameShadow(QFrame::Plain);
  // A plain line is drawn in the widget's foreground colour, so `color` is what tints it. The
  // theme is read here once, when the line is made.
  f->setStyleSheet(QString("color: %1;").arg(ThemeColor("separator").name()));
  return f;
}

// The title line: the label in bold, then three blanks and the account text
// as a caption, on one line.
QWidget* TitleLine(const std::string& label, const std::string& account) {
  auto* row = new QWidget;
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  QLabel* name = Strong(Q(label));
  name->setObjectName("label");
  name->setWordWrap(false);
  l->addWidget(name, 0, Qt::AlignBaseline);
  // With no account text the label is not made at all, so a lookup of "account" on such a card
  // finds nothing.
  if (!account.empty()) {
    QLabel* acct = Caption(Q("   " + account));
    acct->setObjectName("account");
    acct->setWordWrap(false);
    l->addWidget(acct, 0, Qt::AlignBaseline);
  }
  l->addStretch(1);
  return row;
}

QWidget* DriveCardWidget(const app::DriveCard& c, const DrivesActions& a) {
  const app::DriveRow& r = c.row;
  auto* content = new QWidget;
  auto* l = new QHBoxLayout(content);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(12);
  QLabel* pic = PictureCell(ToQImage(c.picture), 44);
  pic->setObjectName("picture");
  l->addWidget(pic, 0, Qt::AlignVCenter);

  auto* mid = new QWidget;
  auto* ml = new QVBoxLayout(mid);
  ml->setContentsMargins(0, 0, 0, 0);
  ml->setSpacing(2);
  ml->addWidget(TitleLine(r.profile.label, r.account));
  QLabel* source = Caption(Q(r.source));
  source->setObjectName("source");
  ml->addWidget(source);
  auto* state_row = new QWidget;
  auto* sl = new QHBoxLayout(state_row);
  sl->setContentsMargins(0, 0, 0, 0);
  sl->setSpacing(6);
  auto* dot = new Dot(StatusQColor(static_cast<int>(r.status)), 10);
  dot->setObjectName("dot");
  sl->addWidget(dot, 0, Qt::AlignVCenter);
  QLabel* state = Caption(Q(r.state));
  state->setObjectName("state");
  sl->addWidget(state, 1);
  ml->addWidget(state_row);
  l->addWidget(mid, 1);

  // A copy, because the click handlers run long after this call, when the list the card was made
  // from may be gone.
  const config::Profile p = r.profile;
  // Names the button, connects it and appends it to the row, so the order of the calls below is
  // the order from left to right. Without a callback the button still appears, but a click does
  // nothing.
  auto button = [&](QPushButton* b, const char* name, std::function<void(const config::Profile&)> f) {
    b->setObjectName(name);
    if (f) QObject::connect(b, &QPushButton::clicked, [f, p] { f(p); });
    l->addWidget(b, 0, Qt::AlignVCenter);
  };
  switch (r.buttons) {
    case app::DriveButtons::kMounting: {
      QPushButton* b = ActionButton("Mounting\u2026", "");
      b->setEnabled(false);
      button(b, "mounting", nullptr);
      break;
    }
    case app::DriveButtons::kRemount:
      button(ActionButton("Re-mount", "viewRefresh", Importance::kHigh), "remount", a.remount);
      button(ActionButton("Forget", "delete"), "forget", a.forget);
      break;
    case app::DriveButtons::kUnmount:
      // Unmounting and forgetting share one callback; only the text, the icon and the object name
      // differ from the "Forget" button above.
      button(ActionButton("Unmount", "eject"), "unmount", a.forget);
      break;
  }
  QPushButton* gear = ActionButton("", "settings");
  gear->setToolTip("Drive settings");
  button(gear, "settings", a.settings);
  return new gui::Card(content);
}

}  // namespace

// Fills the entries from the profile, then connects the signals, then draws the preview. That
// order matters because Redraw() reads nearly all the entries through Edited().
DriveSettingsDialog::DriveSettingsDialog(const app::DriveEdit& edit, DrivesActions actions, QWidget* parent)
    : FormDialog(parent), base_(edit.profile), actions_(std::move(actions)), image_(edit.profile.icon_file) {
  setWindowTitle("Drive settings");
  auto* l = new QVBoxLayout(this);
  l->setSpacing(12);

  auto* header = new QWidget;
  auto* hl = new QHBoxLayout(header);
  hl->setContentsMargins(0, 0, 0, 0);
  hl->setSpacing(12);
  preview_ = new QLabel;
  preview_->setFixedSize(56, 56);
  hl->addWidget(preview_, 0, Qt::AlignTop);
  auto* right = new QWidget;
  auto* rl = new QVBoxLayout(right);
  rl->setContentsMargins(0, 0, 0, 0);
  rl->setSpacing(4);
  name_ = new QLineEdit(Q(edit.profile.label));
  rl->addWidget(WithProblemLine("Name", name_));
  details_ = Caption(Q(edit.details));
  details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  rl->addWidget(details_);
  hl->addWidget(right, 1);
  l->addWidget(header);
  l->addWidget(Separator());

  auto* form = new QFormLayout;
  icon_ = new QComboBox;
  // Listed by name; each entry holds the glyph's identifier.
  for (std::string_view g : branding::kGlyphs) icon_->addItem(Q(branding::GlyphName(g)), Q(std::string(g)));
  // An identifier that is not in the list gives -1, which leaves the box without a selection;
  // Edited() then returns an empty icon. The colour below works the same way, but is looked up by
  // its text.
  icon_->setCurrentIndex(icon_->findData(Q(edit.profile.icon)));
  colour_ = new QComboBox;
  for (const std::string& c : branding::Colours()) colour_->addItem(Q(c));
  colour_->setCurrentIndex(colour_->findText(Q(edit.profile.colour)));
  auto* image_box = new QWidget;
  auto* il = new QVBoxLayout(image_box);
  il->setContentsMargins(0, 0, 0, 0);
  il->setSpacing(4);
  QPushButton* choose = ActionButton("Choose image\u2026", "image");
  choose->setObjectName("chooseImage");
  QPushButton* builtin = ActionButton("Use built-in", "");
  builtin->setObjectName("useBuiltIn");
  auto* buttons = new QWidget;
  auto* bl = new QHBoxLayout(buttons);
  bl->setContentsMargins(0, 0, 0, 0);
  bl->addWidget(choose);
  bl->addWidget(builtin);
  bl->addStretch(1);
  il->addWidget(buttons);
  file_ = Caption("");
  il->addWidget(file_);
  form->addRow("Icon", icon_);
  form->addRow("Colour", colour_);
  form->addRow("Image", image_box);
  l->addLayout(form);
  l->addWidget(Separator());

  auto_mount_ = new Toggle(edit.profile.auto_mount, nullptr);
  l->addWidget(ToggleRow("Mount when Velmora starts", "The drive appears in your file manager as soon as you log in.", auto_mount_));
  // The switch shows the opposite of the stored flag: manual_remount false means the switch is on.
  // Edited() turns it round again.
  auto_remount_ = new Toggle(!edit.profile.manual_remount, nullptr);
  l->addWidget(ToggleRow("Re-mount automatically", "If the drive disappears, it is mounted again within seconds.",
                         auto_remount_));
  // Without this row read_only_ stays null, and Edited() keeps the base profile's value.
  if (edit.read_only_row) {
    std::string hint = "Files can be read but not changed from this drive.";
    if (edit.locations)
      hint += " Locations are always read-only; Office documents on Microsoft drives are edited live instead.";
    read_only_ = new Toggle(edit.profile.read_only, nullptr);
    l->addWidget(ToggleRow("Read-only", Q(hint), read_only_));
  }

  save_ = AddButtons(l, "Save");

  // Connected only now, so that choosing the first entries above does not call Redraw() while the
  // switches it reads are still null.
  connect(icon_, &QComboBox::currentIndexChanged, this, [this] { Redraw(); });
  connect(colour_, &QComboBox::currentIndexChanged, this, [this] { Redraw(); });
  connect(builtin, &QPushButton::clicked, this, [this] { UseBuiltIn(); });
  connect(choose, &QPushButton::clicked, this, [this] {
    auto* fd = new QFileDialog(this, "Choose image");
    fd->setOption(QFileDialog::DontUseNativeDialog);
    fd->setDirectory(QDir::homePath());  // not the folder the app happened to start in
    fd->setNameFilter("Images (*.icns *.png *.jpg *.jpeg)");
    fd->setFileMode(QFileDialog::ExistingFile);
    fd->resize(700, 500);
    fd->setAttribute(Qt::WA_DeleteOnClose);
    connect(fd, &QFileDialog::fileSelected, this, [this](const QString& f) { UseImage(f.toStdString()); });
    // Returns at once; the chosen path arrives later through fileSelected, which is not emitted
    // when the user cancels.
    fd->open();
  });
  // The first drawing also sets the file label's text, so it comes before the height is taken from
  // the size hint.
  Redraw();
  resize(600, sizeHint().height());
}

// Starts from the base profile so that fields without an entry here, such as the source, come
// through unchanged. The name loses blanks at both ends: "  Team Files 2 " becomes "Team Files 2".
// Nothing is checked here, so an empty name is returned as it is.
config::Profile DriveSettingsDialog::Edited() const {
  config::Profile p = base_;
  p.label = std::string(QString(name_->text()).trimmed().toStdString());
  p.icon = icon_->currentIndex() < 0 ? "" : icon_->currentData().toString().toStdString();
  p.colour = colour_->currentIndex() < 0 ? "" : colour_->currentText().toStdString();
  p.icon_file = image_;
  p.auto_mount = auto_mount_->On();
  p.manual_remount = !auto_remount_->On();
  if (read_only_) p.read_only = read_only_->On();
  return p;
}

void DriveSettingsDialog::UseImage(const std::string& path) {
  // Without a choose_image callback the path counts as accepted. On an error the function returns
  // before image_ changes, so the earlier image and its preview stay.
  Error e = actions_.choose_image ? actions_.choose_image(path) : Error();
  if (e) {
    if (actions_.show_error) actions_.show_error(e);
    return;
  }
  image_ = path;
  Redraw();
}

void DriveSettingsDialog::UseBuiltIn() {
  // An empty path stands for the built-in icon; the chosen icon and colour are not touched and
  // show again.
  image_.clear();
  Redraw();
}

// Draws from Edited(), so the preview shows unsaved choices too. Without a picture callback the
// preview is left alone, but the file label is still updated.
void DriveSettingsDialog::Redraw() {
  config::Profile p = Edited();
  if (actions_.picture) {
    QImage img = actions_.picture(p, app::kPreviewPicture);
    // 112 pixels at a ratio of 2 fill the 56 x 56 label.
    QPixmap pm = QPixmap::fromImage(img.scaled(112, 112, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pm.setDevicePixelRatio(2);
    preview_->setPixmap(pm);
  }
  // Shows the last part of the path only: "/pics/logo.png" reads "Custom image: logo.png".
  SetText(file_, image_.empty() ? QString("Built-in icon")
                                : "Custom image: " + Q(std::filesystem::path(image_).filename().string()));
}

DrivesPage::DrivesPage(DrivesActions actions, QWidget* parent) : QWidget(parent), actions_(std::move(actions)) {
  auto* header = new QWidget;
  auto* hl = new QHBoxLayout(header);
  hl->setContentsMargins(0, 0, 0, 0);
  hl->addWidget(PageHeader("Drives", "Folders mounted in your file manager. Office documents open live in Word, Excel and "
                                     "PowerPoint."),
                1);
  add_ = ActionButton("Add drive", "contentAdd", Importance::kHigh);
  hl->addWidget(add_, 0, Qt::AlignVCenter);
  connect(add_, &QPushButton::clicked, this, [this] {
    if (actions_.add_drive) actions_.add_drive();
  });

  // Holds nothing but the cards, so ShowDrives() can empty its layout without touching the rest of
  // the page. The stretch after it in the body takes the spare height and keeps the cards at the
  // top.
  box_ = new QWidget;
  layout_ = new QVBoxLayout(box_);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(12);
  auto* body = new QWidget;
  auto* bl = new QVBoxLayout(body);
  bl->setContentsMargins(0, 0, 0, 0);
  bl->addWidget(box_);
  bl->addStretch(1);

  demo_ = ActionButton("Add demo drive (no account needed)", "contentAdd");
  connect(demo_, &QPushButton::clicked, this, [this] {
    if (actions_.add_demo) actions_.add_demo();
  });
  auto* footer = new QWidget;
  auto* fl = new QHBoxLayout(footer);
  fl->setContentsMargins(0, 0, 0, 0);
  fl->addWidget(demo_);
  fl->addStretch(1);

  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(Page(header, body, footer));
}

void DrivesPage::ShowDrives(const std::vector<app::DriveCard>& cards) {
  // takeAt() hands over the layout item but not the widget in it, so the two are disposed of
  // separately: the item at once, the widget later. The loop ends when the layout is empty and
  // takeAt() returns null.
  while (QLayoutItem* item = layout_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Out of the page at once; deleted once the press that led here is handled.
      w->hide();
      // Without a parent the old card no longer counts among the box's children, even though it is
      // still waiting to be deleted.
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
  if (cards.empty()) {
    auto* empty = new QWidget;
    auto* el = new QVBoxLayout(empty);
    el->setContentsMargins(0, 0, 0, 0);
    el->setSpacing(4);
    el->addWidget(SubHeading("No drives yet"));
    el->addWidget(Caption("Add a drive to see a SharePoint, Teams, OneDrive, Google Drive or S3 folder in your file manager."));
    layout_->addWidget(new gui::Card(empty));
  }
  for (const app::DriveCard& c : cards) layout_->addWidget(DriveCardWidget(c, actions_));
  box_->updateGeometry();
}

void DrivesPage::EditDrive(const app::DriveEdit& edit,
                           std::function<void(const config::Profile&, std::shared_ptr<app::FormAnswer>)> save) {
  // The dialog gets its own copy of the actions and is parented to the top-level window rather
  // than to the page.
  auto* d = new DriveSettingsDialog(edit, actions_, window());
  d->setAttribute(Qt::WA_DeleteOnClose);
  // The entries are read at the moment of submitting. The save callback receives the answer object
  // and decides what becomes of the dialog; with no callback the dialog is simply closed.
  d->OnSubmit([d, save](std::shared_ptr<app::FormAnswer> answer) {
    if (save) save(d->Edited(), std::move(answer));
    else answer->Close();
  });
  // A QPointer, so Dialog() turns null by itself once the closed dialog has been deleted.
  dialog_ = d;
  d->open();
}

}  // namespace velmora::gui
