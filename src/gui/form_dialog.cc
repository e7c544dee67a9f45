#include "gui/form_dialog.h"

#include <QDialogButtonBox>

#include <algorithm>

#include "gui/theme.h"
#include "gui/widgets.h"

namespace velmora::gui {

namespace {

// The answer of one "OK": reaches the dialog while it exists.
class Answer final : public app::FormAnswer {
 public:
  explicit Answer(FormDialog* d) : d_(d) {}
  void Busy(const std::string& text) override {
    if (d_) d_->SetBusy(QString::fromStdString(text));
  }
  void Problem(const std::string& field, const std::string& message) override {
    if (d_) d_->ShowProblem(QString::fromStdString(field), QString::fromStdString(message));
  }
  void Close() override {
    if (d_) d_->accept();
  }

 private:
  QPointer<FormDialog> d_;
};

QLabel* ErrorLine(const QWidget* style_of) {
  QLabel* l = Caption("");
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, ThemeColor("error", style_of));
  l->setPalette(p);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  l->hide();
  return l;
}

}  // namespace

FormDialog::FormDialog(QWidget* parent) : QDialog(parent) {}

QPushButton* FormDialog::AddButtons(QVBoxLayout* l, const QString& ok_text) {
  QLabel* general = ErrorLine(this);
  general->setObjectName("problem");
  problems_[""] = general;
  l->addWidget(general);
  status_ = Caption("");
  status_->setObjectName("status");
  status_->hide();
  l->addWidget(status_);
  auto* box = new QDialogButtonBox;
  ok_ = box->addButton(ok_text, QDialogButtonBox::AcceptRole);
  box->addButton("Cancel", QDialogButtonBox::RejectRole);
  // Enter confirms wherever the focus is (never a button that happens to
  // have it, such as "Choose image…"); Escape cancels.
  EnterPresses(this, ok_);
  connect(box, &QDialogButtonBox::accepted, this, [this] {
    ClearProblems();
    if (submit_) submit_(std::make_shared<Answer>(this));
    else accept();
  });
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  l->addWidget(box);
  return ok_;
}

QWidget* FormDialog::WithProblemLine(const QString& field, QWidget* entry) {
  auto* box = new QWidget;
  auto* l = new QVBoxLayout(box);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(2);
  l->addWidget(entry);
  QLabel* line = ErrorLine(this);
  line->setObjectName("problem:" + field);
  problems_[field] = line;
  l->addWidget(line);
  return box;
}

void FormDialog::SetBusy(const QString& text) {
  status_->setText(text);
  status_->setVisible(!text.isEmpty());
  ok_->setEnabled(text.isEmpty());
  Fit();
}

void FormDialog::Fit() {
  QLayout* l = layout();
  if (!l) return;
  l->activate();
  // A line that turned up takes room of its own: the dialog grows rather than
  // squeeze an entry.
  int need = l->hasHeightForWidth() ? l->totalHeightForWidth(width()) : l->totalSizeHint().height();
  need = std::max(need, l->totalMinimumSize().height());
  if (height() < need) resize(width(), need);
}

void FormDialog::ShowProblem(const QString& field, const QString& message) {
  SetBusy("");
  QLabel* line = ProblemLine(field);
  if (!line) line = problems_[""];
  line->setText(message);
  line->show();
  Fit();
  if (field.isEmpty()) return;
  // The entry of the field takes the focus, so the user can mend it at once.
  if (QWidget* entry = line->parentWidget()->layout()->itemAt(0)->widget()) entry->setFocus();
}

QLabel* FormDialog::ProblemLine(const QString& field) const {
  auto it = problems_.find(field);
  return it == problems_.end() ? nullptr : it->second;
}

void FormDialog::ClearProblems() {
  for (auto& [field, line] : problems_) {
    line->clear();
    line->hide();
  }
}

}  // namespace velmora::gui
