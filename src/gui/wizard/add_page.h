// The Add drive page on Qt Widgets: the step bar, one card per step (the
// account list or "Sign in first", the Graph or rclone folder browser, the
// name and look), and Back / Next. The page shows what app::Wizard decides
// (it is its WizardView) and hands every click to it.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSplitter>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/wizard/wizard.h"

namespace velmora::gui {

// A filled circle with bold text centred on it (12 px, white unless told):
// the step bar's numbers and the site kinds' badges.
class LetterCircle : public QWidget {
 public:
  LetterCircle(int size, QColor fill, QString text, QWidget* parent = nullptr);
  void Set(QColor fill, QString text, QColor ink = Qt::white);
  QColor Fill() const { return fill_; }
  QColor Ink() const { return ink_; }
  const QString& Text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor fill_;
  QColor ink_ = Qt::white;
  QString text_;
};

// A one-line label that shortens its text with an ellipsis in the middle to fit.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(QString text, QWidget* parent = nullptr);
  void SetFullText(QString text);
  const QString& FullText() const { return full_; }
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void Elide();
  QString full_;
};

// A site kind's badge: 22 by 22, coloured and lettered by the kind.
LetterCircle* NewBadge();
void SetBadge(LetterCircle* badge, std::string_view kind);
// One legend entry: the kind's badge and its caption.
QWidget* LegendItem(std::string_view kind);

// Where the dividing line of the Graph browser sits.
inline constexpr double kSplit = 0.45;

class AddDrivePage : public QWidget, public app::WizardView {
 public:
  // `go_to_accounts` is what "Go to Accounts" does.
  AddDrivePage(std::shared_ptr<app::Wizard> wizard, std::function<void()> go_to_accounts);

  // WizardView.
  void ShowAccounts(const std::vector<app::AccountChoice>& rows) override;
  void SelectAccounts(const std::vector<int>& rows) override;
  void ShowStep(int step, app::WizardCard card) override;
  void SetNextEnabled(bool enabled) override;
  void ShowSites(const std::vector<app::SiteRow>& rows, bool keep_selection) override;
  void ShowLibraries(const std::vector<std::string>& names, int selected) override;
  void ShowFolders(const std::vector<std::string>& names) override;
  void SetPathLabel(const std::string& path) override;
  void SetStatus(const std::string& text) override;
  void ShowRcFolders(const std::vector<std::string>& names) override;
  void SetRcPathLabel(const std::string& path) override;
  void SetRcStatus(const std::string& text) override;
  void SetLabel(const std::string& text) override;
  void SetPreview(const std::string& glyph, const std::string& colour) override;

  // The parts tests and the gallery reach.
  LetterCircle* StepDot(int i) const { return step_dots_[i]; }
  QLabel* StepName(int i) const { return step_names_[i]; }
  QWidget* StepGap(int i) const { return step_gaps_[i]; }
  QWidget* StepBox() const { return step_box_; }
  QWidget* CardFor(app::WizardCard c) const;
  // The card shown.
  app::WizardCard ShownCard() const;
  QListWidget* AccountList() const { return acct_list_; }
  QPushButton* BackButton() const { return back_; }
  QPushButton* NextButton() const { return next_; }
  QPushButton* AccountsButton() const { return go_accounts_; }
  QLineEdit* SearchEntry() const { return search_; }
  QToolButton* SearchButton() const { return search_btn_; }
  QListWidget* SiteList() const { return site_list_; }
  QSplitter* Split() const { return split_; }
  QComboBox* LibrarySelector() const { return library_sel_; }
  QToolButton* UpButton() const { return up_; }
  ElidedLabel* PathLabel() const { return path_label_; }
  QListWidget* FolderList() const { return folder_list_; }
  QLabel* Status() const { return status_; }
  QWidget* Legend() const { return legend_; }
  QToolButton* RcUpButton() const { return rc_up_; }
  ElidedLabel* RcPathLabel() const { return rc_path_label_; }
  QListWidget* RcList() const { return rc_list_; }
  QLabel* RcStatus() const { return rc_status_; }
  QLineEdit* LabelEntry() const { return label_entry_; }
  QComboBox* IconSelector() const { return icon_sel_; }
  QComboBox* ColourSelector() const { return colour_sel_; }
  QLabel* Preview() const { return preview_; }

 private:
  QWidget* BuildStepBar();
  QWidget* BuildAccountCard();
  QWidget* BuildSignInCard();
  QWidget* BuildGraphCard();
  QWidget* BuildRcCard();
  QWidget* BuildNameCard();
  QWidget* BuildFooter();

  std::shared_ptr<app::Wizard> wizard_;
  std::function<void()> go_to_accounts_;

  LetterCircle* step_dots_[3] = {};
  QLabel* step_names_[3] = {};
  QWidget* step_gaps_[2] = {};
  QWidget* step_box_ = nullptr;  // holds the cards; shows one
  QWidget* cards_[5] = {};
  QListWidget* acct_list_ = nullptr;
  QPushButton* go_accounts_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* next_ = nullptr;

  QLineEdit* search_ = nullptr;
  QToolButton* search_btn_ = nullptr;
  QListWidget* site_list_ = nullptr;
  QSplitter* split_ = nullptr;
  QComboBox* library_sel_ = nullptr;
  QToolButton* up_ = nullptr;
  ElidedLabel* path_label_ = nullptr;
  QListWidget* folder_list_ = nullptr;
  QLabel* status_ = nullptr;
  QWidget* legend_ = nullptr;

  QToolButton* rc_up_ = nullptr;
  ElidedLabel* rc_path_label_ = nullptr;
  QListWidget* rc_list_ = nullptr;
  QLabel* rc_status_ = nullptr;

  QLineEdit* label_entry_ = nullptr;
  QComboBox* icon_sel_ = nullptr;
  QComboBox* colour_sel_ = nullptr;
  QLabel* preview_ = nullptr;
};

}  // namespace velmora::gui
