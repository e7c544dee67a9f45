// A dialog of entries that stays open until its logic closes it: "OK" hands
// the entries over, the logic answers through app::FormAnswer (busy, a
// problem shown beside an entry, or close), and what was typed stays.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <functional>
#include <map>
#include <memory>

#include "app/form.h"

namespace velmora::gui {

class FormDialog : public QDialog {
 public:
  explicit FormDialog(QWidget* parent = nullptr);

  // The button box at the end of `l`: the confirming button with `ok_text`
  // (Enter presses it wherever the focus is) and "Cancel" (Escape); the
  // status line above them. A status or problem line that turns up makes the
  // dialog taller, never an entry smaller.
  QPushButton* AddButtons(QVBoxLayout* l, const QString& ok_text);
  // An error line under `entry`, for problems of the entry labelled `field`;
  // returns the entry and its line together, to put in the form.
  QWidget* WithProblemLine(const QString& field, QWidget* entry);

  // What the confirming button does; the dialog stays open.
  void OnSubmit(std::function<void(std::shared_ptr<app::FormAnswer>)> f) { submit_ = std::move(f); }

  // The answer's calls (UI thread).
  void SetBusy(const QString& text);
  void ShowProblem(const QString& field, const QString& message);
  // The error line of `field` ("" : the one under the form).
  QLabel* ProblemLine(const QString& field) const;
  QLabel* StatusLine() const { return status_; }
  QPushButton* OkButton() const { return ok_; }

 private:
  void ClearProblems();
  // Grows the dialog to the height its lines need now.
  void Fit();

  std::function<void(std::shared_ptr<app::FormAnswer>)> submit_;
  std::map<QString, QLabel*> problems_;
  QLabel* status_ = nullptr;
  QPushButton* ok_ = nullptr;
};

}  // namespace velmora::gui
