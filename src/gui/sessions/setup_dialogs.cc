#include "gui/sessions/setup_dialogs.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QStyle>
#include <QVBoxLayout>

#include "gui/shell/pages.h"
#include "gui/shell/window.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace velmora::gui {

namespace {

using app::sessions::DialogSpec;
using app::sessions::SetupDialog;

class QtSetupDialog : public SetupDialog {
 public:
  void SetStatus(const std::string& text) override {
    if (dlg_ && status_) SetText(status_, QString::fromStdString(text));
  }
  void SetButtonEnabled(int index, bool enabled) override {
    if (dlg_ && index >= 0 && index < static_cast<int>(buttons_.size())) buttons_[index]->setEnabled(enabled);
  }
  void Close() override {
    if (dlg_) dlg_->done(QDialog::Accepted);
  }
  bool Open() const override { return dlg_ && !closed_; }

  // Runs the close callback once.
  void Finished() {
    if (closed_) return;
    closed_ = true;
    if (closed_cb_) closed_cb_(dismissed_);
  }

  QPointer<QDialog> dlg_;
  QLabel* status_ = nullptr;
  std::vector<QPushButton*> buttons_;
  std::function<void(bool)> closed_cb_;
  bool closed_ = false;
  bool dismissed_ = false;  // closed by the dismiss button
};

QIcon IconFor(const std::string& name, QWidget* w) {
  if (name == "confirm") return w->style()->standardIcon(QStyle::SP_DialogApplyButton);
  if (name == "folder") return w->style()->standardIcon(QStyle::SP_DirOpenIcon);
  return {};
}

}  // namespace

QtSetupDialogs::QtSetupDialogs(std::function<QWidget*()> parent) : parent_(std::move(parent)) {}

std::shared_ptr<SetupDialog> QtSetupDialogs::Show(const DialogSpec& spec) {
  auto handle = std::make_shared<QtSetupDialog>();
  auto* dlg = new QDialog(parent_ ? parent_() : nullptr);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowTitle(app::sessions::kSetupTitle);
  dlg->setProperty("setup", true);
  handle->dlg_ = dlg;
  handle->closed_cb_ = spec.closed;

  auto* box = new QVBoxLayout(dlg);
  QLabel* title = Styled(QString::fromStdString(spec.title), TextStyle::kSubHeading);
  title->setObjectName("title");
  box->addWidget(title);
  QLabel* body = Caption(QString::fromStdString(spec.body));
  body->setObjectName("body");
  box->addWidget(body);
  if (!spec.note.empty()) {
    QLabel* note = Caption(QString::fromStdString(spec.note));
    note->setObjectName("note");
    note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->addWidget(note);
  }
  if (!spec.buttons.empty()) {
    auto* row = new QHBoxLayout;
    for (size_t i = 0; i < spec.buttons.size(); i++) {
      const DialogSpec::Button& b = spec.buttons[i];
      QPushButton* button = ActionButton(QString::fromStdString(b.text), IconFor(b.icon, dlg), b.primary);
      button->setObjectName(QString("button%1").arg(i));
      button->setAutoDefault(false);
      QObject::connect(button, &QPushButton::clicked, dlg, [handle, pressed = b.pressed] {
        if (pressed && handle->Open()) pressed(handle);
      });
      row->addWidget(button);
      handle->buttons_.push_back(button);
    }
    row->addStretch(1);
    box->addLayout(row);
  }
  if (spec.status) {
    handle->status_ = Caption("");
    handle->status_->setObjectName("status");
    box->addWidget(handle->status_);
  }
  if (!spec.dismiss.empty()) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* dismiss = new QPushButton(QString::fromStdString(spec.dismiss));
    dismiss->setObjectName("dismiss");
    dismiss->setAutoDefault(false);
    QObject::connect(dismiss, &QPushButton::clicked, dlg, [dlg, h = handle.get()] {
      h->dismissed_ = true;
      dlg->reject();
    });
    row->addWidget(dismiss);
    box->addLayout(row);
  }
  QObject::connect(dlg, &QDialog::finished, dlg, [handle] { handle->Finished(); });

  const int width = app::sessions::kSetupWidth;
  const int height = dlg->heightForWidth(width);
  dlg->resize(width, height > 0 ? height : dlg->sizeHint().height());
  dlg->show();
  return handle;
}

QDialog* QtSetupDialogs::DialogOf(const std::shared_ptr<SetupDialog>& d) {
  auto* q = dynamic_cast<QtSetupDialog*>(d.get());
  return q && q->Open() ? q->dlg_.data() : nullptr;
}

QLabel* QtSetupDialogs::Label(QDialog* d, const char* name) { return d->findChild<QLabel*>(name); }

QPushButton* QtSetupDialogs::Button(QDialog* d, const char* name) { return d->findChild<QPushButton*>(name); }

QWidget* SettingsWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (dynamic_cast<Window*>(w)) return w;
  return nullptr;
}

}  // namespace velmora::gui
