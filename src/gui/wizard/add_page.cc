/*
 * Builds the three-step page for adding a drive and draws what the shared wizard tells it to.
 * Clicks and edits go to the wizard as row numbers or text, apart from the jump to the accounts
 * page, and the results come back through the Show, Set and Select methods at the end. The
 * constructor builds five hidden cards, and ShowStep makes one of them visible. Methods that
 * refill a list or combo box block its signals first, so a redraw isn't taken for a user's choice.
 * Rows are known to the wizard by position, so each list must keep the order it was given.
 */
#include "gui/wizard/add_page.h"

#include <QFontMetrics>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/theme.h"
#include "branding/branding.h"
#include "gui/icons.h"
#include "gui/pictures.h"
#include "gui/shell/pages.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace velmora::gui {

namespace {

constexpr int kStepCircle = 24;
constexpr int kGapWidth = 28, kGapHeight = 2;
constexpr int kBadge = 22;
constexpr int kAvatar = 36;
constexpr int kAccountListHeight = 220;
constexpr int kBrowserHeight = 330;
// The preview picture is drawn at 64 pixels and scaled down by its label to 44.
constexpr int kPreviewDrawn = 64, kPreviewShown = 44;
// Greys for the steps still ahead and for the lines between steps. ShowStep picks one by IsDark();
// until its first call the bar shows the light one.
const QColor kStepLater(0xC9, 0xC9, 0xCE);
const QColor kStepLaterDark(0x5E, 0x5E, 0x63);

QString Q(const std::string& s) { return QString::fromStdString(s); }
// A string_view need not end in a zero byte, so the length is passed along. Both overloads read
// UTF-8.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

int Padding() { return static_cast<int>(ThemeSize("padding")); }

// A tool button's named icon in the colours of its text, enabled and disabled.
void SetToolIcon(QToolButton* b, std::string_view name) {
  // Both colours are read from the button's palette as it is at the time of the call.
  const QPalette& p = b->palette();
  SetNamedIcon(b, name, p.color(QPalette::Active, QPalette::ButtonText), p.color(QPalette::Disabled, QPalette::ButtonText));
}

// The widgets one under the other with `spacing` between them.
QVBoxLayout* Column(QWidget* box, int spacing) {
  // The constructor installs the layout on `box`, which then owns it, so `box` must not have one
  // yet. The Column and Row in widgets.h take a braced list of widgets instead; the arguments
  // decide which is called.
  auto* l = new QVBoxLayout(box);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing);
  return l;
}

QHBoxLayout* Row(QWidget* box, int spacing) {
  auto* l = new QHBoxLayout(box);
  // Rows that want padding set their own margins after this call, as FolderRow does.
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing);
  return l;
}

// A label in the "placeholder" colour.
void Dim(QLabel* label) {
  // The colour is fixed at the call: a label dimmed under one variant keeps that grey until its
  // palette is set again, as ShowStep does for the step names.
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, ThemeColor("placeholder"));
  label->setPalette(p);
}

// A list whose rows are widgets and that shows no frame of its own.
QListWidget* RowList() {
  auto* list = new QListWidget;
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setUniformItemSizes(false);
  // The chosen row in a light tint of "primary", so the row's own colours stay readable.
  QColor tint = ThemeColor("primary", list);
  tint.setAlphaF(0.22);
  // HexArgb writes the alpha first: 0.22 of 255 is 56, so the colour reads #38 and then red, green
  // and blue. The plain name() would drop the alpha and paint the row solid.
  list->setStyleSheet(QString("QListWidget::item:selected { background: %1; }").arg(tint.name(QColor::HexArgb)));
  return list;
}

void AddRow(QListWidget* list, QWidget* row) {
  // Creating the item with the list appends it, which setItemWidget needs. The height is read from
  // the row once, here, so the row must be completely filled before it is passed in. The width
  // hint of 0 lets the row follow the list's width. The list owns both item and row afterwards.
  auto* item = new QListWidgetItem(list);
  item->setSizeHint(QSize(0, row->sizeHint().height()));
  list->setItemWidget(item, row);
}

// A folder row: the folder icon, then the name.
QWidget* FolderRow(const std::string& name, const QWidget* style_of) {
  // `style_of` is the widget for which the icon's colour is looked up; the row itself has no
  // parent yet.
  auto* row = new QWidget;
  auto* l = Row(row, 8);
  l->setContentsMargins(6, 4, 6, 4);
  auto* icon = new QLabel;
  icon->setPixmap(DrawIcon("folder", ThemeColor("foreground", style_of), 18));
  l->addWidget(icon);
  l->addWidget(Plain(Q(name)), 1);
  return row;
}

void FillFolders(QListWidget* list, const std::vector<std::string>& names) {
  // Signals stay blocked until the function returns, covering both the clearing and the refilling.
  // Row i shows names[i], the number that a click later hands to the wizard.
  QSignalBlocker quiet(list);
  list->clear();
  for (const std::string& n : names) AddRow(list, FolderRow(n, list));
}

// A splitter that keeps its divider at a fixed share of its width.
class RatioSplitter : public QSplitter {
 public:
  // Neither side can be dragged down to nothing.
  RatioSplitter(double ratio) : QSplitter(Qt::Horizontal), ratio_(ratio) { setChildrenCollapsible(false); }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    // The base class shares out the space in its own way first, so the fixed share has to be
    // applied after it. A divider the user has dragged returns to the share at the next resize.
    QSplitter::resizeEvent(e);
    const int w = e->size().width() - handleWidth();
    // Rounded to the nearest pixel, with the remainder going right so that the two add up exactly:
    // 801 pixels at a ratio of 0.4 give 320 and 481.
    const int left = static_cast<int>(w * ratio_ + 0.5);
    setSizes({left, w - left});
  }

 private:
  double ratio_;
};

}  // namespace

// --- Small widgets -----------------------------------------------------------

LetterCircle::LetterCircle(int size, QColor fill, QString text, QWidget* parent)
    : QWidget(parent), fill_(fill), text_(std::move(text)) {
  // A fixed square keeps the ellipse drawn into rect() a circle, whatever room a layout offers.
  setFixedSize(size, size);
}

void LetterCircle::Set(QColor fill, QString text, QColor ink) {
  fill_ = fill;
  ink_ = ink;
  text_ = std::move(text);
  update();
}

void LetterCircle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // No pen while the circle is filled, or it would get an outline; the pen is set to the ink
  // afterwards because text is drawn with it.
  p.setPen(Qt::NoPen);
  p.setBrush(fill_);
  p.drawEllipse(QRectF(rect()));
  QFont f = font();
  f.setPixelSize(12);
  f.setBold(true);
  p.setFont(f);
  p.setPen(ink_);
  p.drawText(rect(), Qt::AlignCenter, text_);
}

ElidedLabel::ElidedLabel(QString text, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  // Ignored makes the layout disregard the text's width. Otherwise a long path would widen the
  // page, and a shortened one would define the width it is shortened to.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  SetFullText(std::move(text));
}

void ElidedLabel::SetFullText(QString text) {
  // The whole text is kept here because the label itself holds just the shortened form, from which
  // a wider label could not recover the rest.
  full_ = std::move(text);
  // A tool tip that looks like markup is read as markup: the path is escaped into a rich one.
  setToolTip("<qt>" + full_.toHtmlEscaped() + "</qt>");
  Elide();
}

// A minimum width of 0 lets the label shrink below its text; the height stays that of a normal
// label.
QSize ElidedLabel::minimumSizeHint() const { return QSize(0, QLabel::minimumSizeHint().height()); }

void ElidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  Elide();
}

// Cutting in the middle keeps both the start of a path and the folder it ends in. Runs on each new
// text and each resize.
void ElidedLabel::Elide() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(0, width()))); }

LetterCircle* NewBadge() {
  auto* b = new LetterCircle(kBadge, QColor(), QString());
  // Gives the badge a defined look at once, since the fill passed above is an invalid colour.
  // Callers then set the real kind.
  SetBadge(b, "");
  return b;
}

void SetBadge(LetterCircle* badge, std::string_view kind) {
  const app::SiteBadge& look = app::BadgeFor(kind);
  // White, unless the fill is too light for it (the greys of "no access" and of a site not yet known).
  const app::Colour ink = app::Contrast(app::kWhite, look.colour) >= 4.5 ? app::kWhite : app::Rgb(0x1B1B1E);
  badge->Set(ToQColor(look.colour), Q(look.letter), ToQColor(ink));
  // A screen reader gets the caption, as the single letter says little by itself.
  badge->setAccessibleName(Q(look.caption));
}

QWidget* LegendItem(std::string_view kind) {
  auto* item = new QWidget;
  auto* l = Row(item, 4);
  LetterCircle* badge = NewBadge();
  // Badge and caption both come from BadgeFor, so the legend matches the badges in the site list.
  SetBadge(badge, kind);
  l->addWidget(badge);
  auto* caption = Plain(Q(app::BadgeFor(kind).caption));
  QFont f = caption->font();
  f.setPixelSize(static_cast<int>(ThemeSize("captionText")));
  caption->setFont(f);
  Dim(caption);
  l->addWidget(caption);
  return item;
}

// --- The page ----------------------------------------------------------------

AddDrivePage::AddDrivePage(std::shared_ptr<app::Wizard> wizard, std::function<void()> go_to_accounts)
    : wizard_(std::move(wizard)), go_to_accounts_(std::move(go_to_accounts)) {
  auto* body = new QWidget;
  auto* col = Column(body, Padding() * 2);
  col->addWidget(BuildStepBar());
  step_box_ = new QWidget;
  auto* box = Column(step_box_, 0);
  // Each card sits at the index of its WizardCard value. ShownCard, CardFor and ShowStep depend on
  // that, and the loop below needs all five slots filled.
  cards_[static_cast<int>(app::WizardCard::kAccounts)] = BuildAccountCard();
  cards_[static_cast<int>(app::WizardCard::kSignIn)] = BuildSignInCard();
  cards_[static_cast<int>(app::WizardCard::kGraph)] = BuildGraphCard();
  cards_[static_cast<int>(app::WizardCard::kRclone)] = BuildRcCard();
  cards_[static_cast<int>(app::WizardCard::kName)] = BuildNameCard();
  for (QWidget* c : cards_) {
    box->addWidget(c);
    c->hide();
  }
  col->addWidget(step_box_);
  // Takes up the spare height, so a short card stays at the top instead of being stretched.
  col->addStretch(1);

  QWidget* page = Page(PageHeader("Add drive", "Mount a SharePoint, Teams, OneDrive, Google Drive or S3 folder as a "
                                               "drive in your file manager. Nothing is synced."),
                       body, BuildFooter());
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(page);
}

QWidget* AddDrivePage::CardFor(app::WizardCard c) const { return cards_[static_cast<int>(c)]; }

app::WizardCard AddDrivePage::ShownCard() const {
  // isHidden() tells whether the card itself was hidden. isVisible() would be false for the
  // current card too while the page is off screen. Before the first ShowStep each card is hidden
  // and the fallback below applies.
  for (int i = 0; i < 5; i++)
    if (!cards_[i]->isHidden()) return static_cast<app::WizardCard>(i);
  return app::WizardCard::kAccounts;
}

QWidget* AddDrivePage::BuildStepBar() {
  static const char* const kNames[3] = {"Account", "Folder", "Name and look"};
  auto* bar = new QWidget;
  auto* l = Row(bar, 6);
  // This stretch and the one after the loop centre the bar.
  l->addStretch(1);
  for (int i = 0; i < 3; i++) {
    if (i > 0) {
      // The line between two steps, padded and centred.
      auto* line = new QWidget;
      line->setFixedSize(kGapWidth, kGapHeight);
      line->setAutoFillBackground(true);
      QPalette p = line->palette();
      p.setColor(QPalette::Window, kStepLater);
      line->setPalette(p);
      // The line before step i has index i - 1, so three steps have two lines, 0 and 1.
      step_gaps_[i - 1] = line;
      l->addSpacing(6);
      l->addWidget(line, 0, Qt::AlignVCenter);
      l->addSpacing(6);
    }
    step_dots_[i] = new LetterCircle(kStepCircle, kStepLater, QString::number(i + 1));
    l->addWidget(step_dots_[i], 0, Qt::AlignVCenter);
    step_names_[i] = Plain(kNames[i]);
    Dim(step_names_[i]);
    // Only the current step's name is bold: each keeps the width of its bold form, so the bar stays put.
    QFont bold = step_names_[i]->font();
    bold.setBold(true);
    step_names_[i]->setFixedWidth(QFontMetrics(bold).horizontalAdvance(kNames[i]) + 1);
    l->addWidget(step_names_[i], 0, Qt::AlignVCenter);
  }
  l->addStretch(1);
  return bar;
}

QWidget* AddDrivePage::BuildAccountCard() {
  auto* box = new QWidget;
  auto* l = Column(box, 6);
  l->addWidget(SubHeading("Which account?"));
  l->addWidget(Caption("Drives show what this account can see. Click an account to continue."));
  acct_list_ = RowList();
  acct_list_->setMinimumHeight(kAccountListHeight);
  l->addWidget(acct_list_);
  // Serves a mouse click and activation from the keyboard alike. Where the desktop activates items
  // on a single click, both signals fire and the wizard gets the same row twice.
  auto clicked = [this](QListWidgetItem* item) { wizard_->SelectAccountRow(acct_list_->row(item)); };
  connect(acct_list_, &QListWidget::itemClicked, this, clicked);
  connect(acct_list_, &QListWidget::itemActivated, this, clicked);
  return new Card(box);
}

QWidget* AddDrivePage::BuildSignInCard() {
  auto* box = new QWidget;
  auto* l = Column(box, 6);
  l->addWidget(SubHeading("Sign in first"));
  l->addWidget(Caption("Add a Microsoft or Google account, or S3 storage, then come back here to pick a folder."));
  go_accounts_ = ActionButton("Go to Accounts", "account");
  connect(go_accounts_, &QPushButton::clicked, this, [this] {
    // The function may be empty, and calling an empty std::function throws.
    if (go_to_accounts_) go_to_accounts_();
  });
  auto* row = new QWidget;
  auto* rl = Row(row, 0);
  rl->addWidget(go_accounts_);
  rl->addStretch(1);
  l->addWidget(row);
  l->addStretch(1);
  return new Card(box);
}

QWidget* AddDrivePage::BuildGraphCard() {
  auto* box = new QWidget;
  auto* l = Column(box, 6);

  auto* head = new QWidget;
  auto* hl = Row(head, 10);
  hl->addWidget(SubHeading("Which folder?"), 1);
  legend_ = new QWidget;
  auto* ll = Row(legend_, 10);
  // One entry for each kind in kLegendKinds, in that order.
  for (std::string_view kind : app::kLegendKinds) ll->addWidget(LegendItem(kind));
  hl->addWidget(legend_, 0, Qt::AlignVCenter);
  l->addWidget(head);
  l->addWidget(Caption("Pick a site, a document library and the folder the drive should show. Click a folder to "
                       "enter it, the arrow to go up."));

  // Left: the site search and the sites.
  auto* left = new QWidget;
  auto* left_l = Column(left, 6);
  auto* search_row = new QWidget;
  auto* sl = Row(search_row, 4);
  search_ = new QLineEdit;
  search_->setPlaceholderText("Search sites by team or site name\u2026");
  search_btn_ = new QToolButton;
  SetToolIcon(search_btn_, "search");
  search_btn_->setToolTip("Search");
  sl->addWidget(search_, 1);
  sl->addWidget(search_btn_);
  left_l->addWidget(search_row);
  site_list_ = RowList();
  left_l->addWidget(site_list_, 1);
  // Nothing is searched while typing: the text is read when Enter or the button is pressed, and an
  // empty one is passed on as well.
  auto search = [this] { wizard_->LoadSites(search_->text().toStdString()); };
  connect(search_, &QLineEdit::returnPressed, this, search);
  connect(search_btn_, &QToolButton::clicked, this, search);
  // Selection, not clicking, drives this list, so the arrow keys choose a site too.
  connect(site_list_, &QListWidget::itemSelectionChanged, this, [this] {
    // The signal also fires when a selection is cleared, and front() on an empty list is
    // undefined.
    if (site_list_->selectedItems().isEmpty()) return;
    wizard_->SelectSite(site_list_->row(site_list_->selectedItems().front()));
  });

  // Right: the library, the path with its up button, the folders.
  auto* right = new QWidget;
  auto* right_l = Column(right, 6);
  library_sel_ = new QComboBox;
  library_sel_->setPlaceholderText("Document library");
  right_l->addWidget(library_sel_);
  auto* path_row = new QWidget;
  auto* pl = Row(path_row, 6);
  up_ = new QToolButton;
  SetToolIcon(up_, "arrowBack");
  up_->setToolTip("Up");
  path_label_ = new ElidedLabel("/");
  pl->addWidget(up_);
  pl->addWidget(path_label_, 1);
  right_l->addWidget(path_row);
  folder_list_ = RowList();
  right_l->addWidget(folder_list_, 1);
  // `activated` reports choices made by the user, not changes made in code. The library is passed
  // on by its name, not its number.
  connect(library_sel_, &QComboBox::activated, this,
          [this](int i) { wizard_->SelectLibrary(library_sel_->itemText(i).toStdString()); });
  connect(up_, &QToolButton::clicked, this, [this] { wizard_->FolderUp(); });
  // One click is enough to enter a folder; the wizard then supplies the new list and path through
  // ShowFolders and SetPathLabel.
  connect(folder_list_, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { wizard_->EnterFolder(folder_list_->row(item)); });

  split_ = new RatioSplitter(kSplit);
  split_->addWidget(left);
  split_->addWidget(right);
  split_->setMinimumHeight(kBrowserHeight);
  l->addWidget(split_);

  status_ = Plain(Q(app::kPickStatus));
  // Wrapping keeps a long message from widening the card.
  status_->setWordWrap(true);
  l->addWidget(status_);
  return new Card(box);
}

QWidget* AddDrivePage::BuildRcCard() {
  auto* box = new QWidget;
  auto* l = Column(box, 6);
  l->addWidget(SubHeading("Which folder?"));
  l->addWidget(Caption("Click a folder to enter it, the arrow to go up. The drive shows the folder you stop at; the "
                       "top level mounts everything the account can see."));
  auto* browser = new QWidget;
  // The same height as the splitter on the other folder card, so the two browsers match.
  browser->setMinimumHeight(kBrowserHeight);
  auto* bl = Column(browser, 6);
  auto* path_row = new QWidget;
  auto* pl = Row(path_row, 6);
  rc_up_ = new QToolButton;
  SetToolIcon(rc_up_, "arrowBack");
  rc_up_->setToolTip("Up");
  rc_path_label_ = new ElidedLabel("/");
  pl->addWidget(rc_up_);
  pl->addWidget(rc_path_label_, 1);
  bl->addWidget(path_row);
  rc_list_ = RowList();
  bl->addWidget(rc_list_, 1);
  l->addWidget(browser);
  // Empty until the wizard calls SetRcStatus; this card has its own list, path and status,
  // separate from those of the site browser.
  rc_status_ = Plain();
  rc_status_->setWordWrap(true);
  l->addWidget(rc_status_);
  connect(rc_up_, &QToolButton::clicked, this, [this] { wizard_->RcFolderUp(); });
  connect(rc_list_, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { wizard_->EnterRcFolder(rc_list_->row(item)); });
  return new Card(box);
}

QWidget* AddDrivePage::BuildNameCard() {
  auto* box = new QWidget;
  auto* l = Column(box, 6);
  l->addWidget(SubHeading("Name and look"));
  l->addWidget(Caption("The name is the file manager's entry and the mount folder. Everything can be changed later from the "
                       "drive's settings."));
  auto* form_box = new QWidget;
  auto* form = new QFormLayout(form_box);
  form->setContentsMargins(0, Padding(), 0, 0);
  form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label_entry_ = new QLineEdit;
  label_entry_->setPlaceholderText("Name shown in the file manager");
  form->addRow("Name", label_entry_);
  icon_sel_ = new QComboBox;
  // Listed by name; each entry holds the glyph's identifier.
  for (std::string_view g : branding::kGlyphs) icon_sel_->addItem(Q(branding::GlyphName(g)), Q(g));
  // findData searches the stored identifiers, not the names shown. If none matched it would return
  // -1 and leave the box without a choice.
  icon_sel_->setCurrentIndex(icon_sel_->findData("drive"));
  auto* icon_row = new QWidget;
  auto* il = Row(icon_row, 0);
  il->addWidget(icon_sel_);
  il->addStretch(1);
  form->addRow("Icon", icon_row);
  auto* colour_row = new QWidget;
  auto* cl = Row(colour_row, 10);
  colour_sel_ = new QComboBox;
  // The name is both what is shown and what is passed on, so these entries carry no extra data.
  for (const std::string& c : branding::Colours()) colour_sel_->addItem(Q(c));
  colour_sel_->setCurrentText("Teams purple");
  preview_ = new QLabel;
  preview_->setFixedSize(kPreviewShown, kPreviewShown);
  // Without this the 64-pixel picture would be cropped to the 44-pixel label instead of scaled.
  preview_->setScaledContents(true);
  cl->addWidget(colour_sel_);
  cl->addWidget(preview_);
  cl->addStretch(1);
  // The row is as tall as the preview and its box sits in the middle; a form lays a label out at the top of a
  // tall row, so this one is as tall as the row and centres its text, level with the box.
  auto* colour_label = new QLabel("Colour");
  colour_label->setMinimumHeight(kPreviewShown);
  colour_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  form->addRow(colour_label, colour_row);
  l->addWidget(form_box);
  l->addStretch(1);
  // textEdited fires for the user's typing but not for setText, so SetLabel doesn't report back to
  // the wizard.
  connect(label_entry_, &QLineEdit::textEdited, this,
          [this](const QString& text) { wizard_->LabelEdited(text.toStdString()); });
  // Connected after the box was filled and given its default: currentIndexChanged also fires for
  // changes in code, so an earlier connection would report choices nobody made. The same holds for
  // the colour box below.
  connect(icon_sel_, &QComboBox::currentIndexChanged, this,
          [this] { wizard_->ChooseIcon(icon_sel_->currentData().toString().toStdString()); });
  connect(colour_sel_, &QComboBox::currentTextChanged, this,
          [this](const QString& text) { wizard_->ChooseColour(text.toStdString()); });
  return new Card(box);
}

QWidget* AddDrivePage::BuildFooter() {
  auto* footer = new QWidget;
  auto* l = Row(footer, 8);
  back_ = ActionButton("Back", "arrowBack");
  next_ = new QPushButton("Next");
  next_->setCursor(Qt::PointingHandCursor);
  // The arrow after the text, pointing where the button goes.
  next_->setLayoutDirection(Qt::RightToLeft);
  next_->setProperty("importance", "high");
  // Disabled, a plain button with muted text, as every button of the app.
  next_->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 8px;"
                               " padding: 6px 14px; }"
                               " QPushButton:disabled { background: %3; color: %4; }")
                           .arg(ThemeColor("primary", next_).name(), ThemeColor("onPrimary", next_).name(),
                                ThemeColor("button", next_).name(), ThemeColor("disabled", next_).name()));
  l->addWidget(back_);
  l->addStretch(1);
  l->addWidget(next_);
  connect(back_, &QPushButton::clicked, this, [this] { wizard_->BackStep(); });
  // The last step goes through NextStep too; ShowStep merely changes the button's text and icon to
  // those of creating the drive.
  connect(next_, &QPushButton::clicked, this, [this] { wizard_->NextStep(); });
  return footer;
}

// --- WizardView --------------------------------------------------------------

void AddDrivePage::ShowAccounts(const std::vector<app::AccountChoice>& rows) {
  // Row i shows rows[i], the index that SelectAccountRow receives on a click.
  QSignalBlocker quiet(acct_list_);
  acct_list_->clear();
  for (const app::AccountChoice& r : rows) {
    auto* row = new QWidget;
    auto* l = Row(row, 10);
    l->setContentsMargins(6, 6, 6, 6);
    l->addWidget(new Avatar(Q(r.name), kAvatar));
    auto* text = new QWidget;
    auto* tl = Column(text, 0);
    tl->addWidget(Strong(Q(r.name)));
    auto* detail = Plain(Q(r.detail));
    Dim(detail);
    tl->addWidget(detail);
    l->addWidget(text, 1);
    // Added last, since AddRow measures the finished row.
    AddRow(acct_list_, row);
  }
}

void AddDrivePage::SelectAccounts(const std::vector<int>& rows) {
  // No signal blocker is needed, as this list's handlers listen for clicks and activation, not for
  // selection. An empty `rows` leaves nothing selected.
  acct_list_->clearSelection();
  for (int r : rows)
    if (QListWidgetItem* item = acct_list_->item(r)) item->setSelected(true);
}

void AddDrivePage::ShowStep(int step, app::WizardCard card) {
  // Only the card shown takes room, so the box is as tall as that card.
  for (QWidget* c : cards_) c->setVisible(c == cards_[static_cast<int>(card)]);
  // Looked up on each call, so the bar follows a change of variant at the next step.
  const QColor later = IsDark() ? kStepLaterDark : kStepLater;
  for (int i = 0; i < 3; i++) {
    // Steps up to and including the current one are filled. With step 1, circles 1 and 2 take the
    // primary colour and circle 3 the grey, while just the second name is bold.
    if (i <= step) step_dots_[i]->Set(ThemeColor("primary", this), QString::number(i + 1), ThemeColor("onPrimary", this));
    else step_dots_[i]->Set(later, QString::number(i + 1), ThemeColor("foreground", this));
    QPalette p = step_names_[i]->palette();
    p.setColor(QPalette::WindowText, i <= step ? ThemeColor("foreground", this) : ThemeColor("placeholder", this));
    step_names_[i]->setPalette(p);
    QFont f = step_names_[i]->font();
    f.setBold(i == step);
    step_names_[i]->setFont(f);
  }
  // The lines keep the grey whatever the step; they are repainted just to match the variant.
  for (QWidget* gap : step_gaps_) {
    QPalette p = gap->palette();
    p.setColor(QPalette::Window, later);
    gap->setPalette(p);
  }
  // The first step has nothing to go back to. The footer's stretch keeps Next at the right edge
  // without it.
  back_->setVisible(step > 0);
  if (step == 2) {
    next_->setText("Create drive");
    // The icon uses the same two colours as the button's text, enabled and disabled.
    SetNamedIcon(next_, "confirm", ThemeColor("onPrimary", this), ThemeColor("disabled", this));
  } else {
    next_->setText("Next");
    SetNamedIcon(next_, "arrowForward", ThemeColor("onPrimary", this), ThemeColor("disabled", this));
  }
}

void AddDrivePage::SetNextEnabled(bool enabled) { next_->setEnabled(enabled); }

void AddDrivePage::ShowSites(const std::vector<app::SiteRow>& rows, bool keep_selection) {
  QSignalBlocker quiet(site_list_);
  // Must be read before clear(), which drops the selection. The row number is remembered, not the
  // site, so keep_selection suits a list with the same sites in the same order, such as one whose
  // badges have changed.
  const int selected = keep_selection && !site_list_->selectedItems().isEmpty()
                           ? site_list_->row(site_list_->selectedItems().front())
                           : -1;
  site_list_->clear();
  for (const app::SiteRow& r : rows) {
    auto* row = new QWidget;
    auto* l = Row(row, 8);
    l->setContentsMargins(6, 4, 6, 4);
    LetterCircle* badge = NewBadge();
    SetBadge(badge, r.kind);
    l->addWidget(badge);
    l->addWidget(Plain(Q(r.name)), 1);
    AddRow(site_list_, row);
  }
  // Dropped if the new list is too short: row 4 isn't restored in a list of 3. Signals are still
  // blocked, so SelectSite isn't called again.
  if (selected >= 0 && selected < site_list_->count()) site_list_->item(selected)->setSelected(true);
}

void AddDrivePage::ShowLibraries(const std::vector<std::string>& names, int selected) {
  QSignalBlocker quiet(library_sel_);
  library_sel_->clear();
  for (const std::string& n : names) library_sel_->addItem(Q(n));
  // Set explicitly after filling, since adding items may make the first one current. With -1
  // nothing is chosen and the placeholder shows.
  library_sel_->setCurrentIndex(selected);
}

void AddDrivePage::ShowFolders(const std::vector<std::string>& names) { FillFolders(folder_list_, names); }

void AddDrivePage::SetPathLabel(const std::string& path) { path_label_->SetFullText(Q(path)); }

void AddDrivePage::SetStatus(const std::string& text) { status_->setText(Q(text)); }

void AddDrivePage::ShowRcFolders(const std::vector<std::string>& names) { FillFolders(rc_list_, names); }

void AddDrivePage::SetRcPathLabel(const std::string& path) { rc_path_label_->SetFullText(Q(path)); }

void AddDrivePage::SetRcStatus(const std::string& text) { rc_status_->setText(Q(text)); }

void AddDrivePage::SetLabel(const std::string& text) {
  // setText moves the cursor to the end, so text that is already there is left alone; otherwise
  // typing in the middle of a name would be disturbed when the wizard sends it back.
  if (label_entry_->text() != Q(text)) label_entry_->setText(Q(text));
}

void AddDrivePage::SetPreview(const std::string& glyph, const std::string& colour) {
  // Drawn at kPreviewDrawn, larger than shown; the label scales it to its own size.
  QImage img = ToQImage(branding::Image(glyph, branding::Colour(colour), branding::Status::kNone, kPreviewDrawn));
  preview_->setPixmap(QPixmap::fromImage(img));
}

}  // namespace velmora::gui
