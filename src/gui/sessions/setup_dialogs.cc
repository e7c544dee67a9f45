/*
 * Builds a setup dialog from a DialogContent and returns a handle that outlives the widget. Show
 * creates the widgets, wires the callbacks and opens the dialog without waiting for an answer;
 * from then on the caller works through the handle. The dismiss button, Escape and the handle's
 * Close all end in QDialog::finished, which marks the handle closed and then calls the content's
 * callback. Qt deletes the dialog after closing, so the handle watches it through a QPointer and
 * uses the raw label and button pointers only while that is set.
 */
#include "gui/sessions/setup_dialogs.h"

#include <algorithm>

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "gui/shell/pages.h"
#include "gui/shell/window.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "gui/widgets.h"

namespace velmora::gui {

namespace {

using app::sessions::DialogContent;
using app::sessions::SetupDialog;

// Keeps a dialog centred inside its parent window while the window is placed,
// moved or resized (a window shown just before the dialog is often placed by
// the window manager only afterwards).
class KeepInside : public QObject {
 public:
  // The dialog owns this object, so the event filter on the window goes away with the dialog.
  KeepInside(QDialog* dlg, QWidget* parent) : QObject(dlg), dlg_(dlg), parent_(parent) {
    parent->installEventFilter(this);
    Place();
  }

  void Place() {
    if (!parent_) return;
    const QRect area = parent_->geometry();
    // A window 800 by 600 at (100, 100) has its centre at (499, 399), so a 560 by 300 dialog goes
    // to (219, 249). Were the window 400 wide, x would come out as 299 - 280 = 19 and be raised to
    // 100.
    QPoint at = area.center() - QPoint(dlg_->width() / 2, dlg_->height() / 2);
    // Its top left corner inside the window even when it is the larger one.
    at.setX(std::max(at.x(), area.left()));
    at.setY(std::max(at.y(), area.top()));
    dlg_->move(at);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == parent_ &&
        (e->type() == QEvent::Move || e->type() == QEvent::Resize || e->type() == QEvent::Show))
      Place();
    // False lets the window handle the event as usual.
    return false;
  }

 private:
  QDialog* dlg_;
  QPointer<QWidget> parent_;
};

class QtSetupDialog : public SetupDialog {
 public:
  void SetStatus(const std::string& text) override {
    if (dlg && status) SetText(status, QString::fromStdString(text));
  }
  void SetButtonEnabled(int index, bool enabled) override {
    // Indexes follow the order of DialogContent::buttons; one out of range is ignored.
    if (dlg && index >= 0 && index < static_cast<int>(buttons.size())) buttons[index]->setEnabled(enabled);
  }
  void Close() override {
    if (dlg) dlg->done(QDialog::Accepted);
  }
  // The closed dialog can exist until Qt gets round to deleting it, so the pointer alone does not
  // tell.
  bool Open() const override { return dlg && !closed; }

  // Runs the close callback once.
  void Finished() {
    if (closed) return;
    // Set before the callback runs: inside it Open is already false, and a second finished signal
    // reports nothing.
    closed = true;
    if (closed_cb) closed_cb(dismissed);
  }

  QPointer<QDialog> dlg;
  // Owned by the dialog; null when the content asks for no status line, which makes SetStatus do
  // nothing.
  QLabel* status = nullptr;
  std::vector<QPushButton*> buttons;
  std::function<void(bool)> closed_cb;
  bool closed = false;
  bool dismissed = false;  // closed by the dismiss button
};

}  // namespace

QtSetupDialogs::QtSetupDialogs(std::function<QWidget*()> parent) : parent_(std::move(parent)) {}

std::shared_ptr<SetupDialog> QtSetupDialogs::Show(const DialogContent& content) {
  auto handle = std::make_shared<QtSetupDialog>();
  QWidget* parent = parent_ ? parent_() : nullptr;
  auto* dlg = new QDialog(parent);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowTitle(app::sessions::kSetupTitle);
  dlg->setProperty("setup", true);
  handle->dlg = dlg;
  handle->closed_cb = content.closed;

  auto* box = new QVBoxLayout(dlg);
  QLabel* title = Styled(QString::fromStdString(content.title), TextStyle::kSubHeading);
  title->setObjectName("title");
  box->addWidget(title);
  QLabel* body = Caption(QString::fromStdString(content.body));
  body->setObjectName("body");
  box->addWidget(body);
  if (!content.note.empty()) {
    QLabel* note = Caption(QString::fromStdString(content.note));
    note->setObjectName("note");
    note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->addWidget(note);
  }
  QPushButton* primary = nullptr;
  if (!content.buttons.empty()) {
    auto* row = new QHBoxLayout;
    for (size_t i = 0; i < content.buttons.size(); i++) {
      const DialogContent::Button& b = content.buttons[i];
      QPushButton* button = ActionButton(QString::fromStdString(b.text), b.icon, b.primary ? Importance::kHigh : Importance::kMedium);
      button->setObjectName(QString("button%1").arg(i));
      button->setAutoDefault(false);
      // With several primary buttons, Enter goes to the first.
      if (b.primary && !primary) primary = button;
      // The connection shares ownership of the handle, so the handle lives at least as long as the
      // dialog. `pressed` is copied because `content` is only borrowed during Show.
      QObject::connect(button, &QPushButton::clicked, dlg, [handle, pressed = b.pressed] {
        if (pressed && handle->Open()) pressed(handle);
      });
      row->addWidget(button);
      handle->buttons.push_back(button);
    }
    row->addStretch(1);
    box->addLayout(row);
  }
  if (content.status) {
    handle->status = Caption("");
    handle->status->setObjectName("status");
    box->addWidget(handle->status);
  }
  if (!content.dismiss.empty()) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* dismiss = new QPushButton(QString::fromStdString(content.dismiss));
    dismiss->setObjectName("dismiss");
    dismiss->setAutoDefault(false);
    QObject::connect(dismiss, &QPushButton::clicked, dlg, [dlg, h = handle.get()] {
      // Must come before reject, which emits finished at once and so has Finished read this flag.
      h->dismissed = true;
      dlg->reject();
    });
    row->addWidget(dismiss);
    box->addLayout(row);
  }
  QObject::connect(dlg, &QDialog::finished, dlg, [handle] { handle->Finished(); });
  // Enter presses the primary button (none: nothing), Escape closes.
  EnterPresses(dlg, primary);

  const int width = app::sessions::kSetupWidth;
  const int height = dlg->heightForWidth(width);
  // heightForWidth gives -1 when no part of the layout depends on the width; the size hint serves
  // then.
  dlg->resize(width, height > 0 ? height : dlg->sizeHint().height());
  // Over the window and answered first: it holds the window's work until then.
  if (parent) {
    dlg->setWindowModality(Qt::WindowModal);
    // Created after the resize, since it places the dialog at once by its current size.
    new KeepInside(dlg, parent);
  }
  dlg->show();
  dlg->raise();
  dlg->activateWindow();
  return handle;
}

QDialog* QtSetupDialogs::DialogOf(const std::shared_ptr<SetupDialog>& d) {
  auto* q = dynamic_cast<QtSetupDialog*>(d.get());
  return q && q->Open() ? q->dlg.data() : nullptr;
}

QLabel* QtSetupDialogs::Label(QDialog* d, const char* name) { return d->findChild<QLabel*>(name); }

QPushButton* QtSetupDialogs::Button(QDialog* d, const char* name) { return d->findChild<QPushButton*>(name); }

QWidget* SettingsWindow() {
  // Dialogs are top-level widgets too, so the window is told apart by its type.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (dynamic_cast<Window*>(w)) return w;
  return nullptr;
}

}  // namespace velmora::gui
