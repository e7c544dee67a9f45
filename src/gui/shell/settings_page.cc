/*
 * Builds the Settings page, the update banner and the uninstall dialogs from views and texts that
 * the app side supplies. BuildSettingsPage reads the controller's view once, connects the switches
 * and buttons, and returns pointers to the widgets that change later. From then on ShowUpdateCard
 * and UpdateBanner::Show redraw from an update view, while the login and service switches can also
 * be moved from the controller's side. The dialogs are only built and wired here: the caller opens
 * them and learns the answer through their signals or the callback it passed.
 */
#include "gui/shell/settings_page.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>
#include <memory>

#include "app/uninstall/uninstall.h"
#include "gui/icons.h"
#include "gui/shell/pages.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace velmora::gui {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A switch row from its view; `changed` gets each tap's new state.
QWidget* SwitchRow(const app::SwitchView& v, Toggle** out, std::function<void(bool)> changed) {
  auto* t = new Toggle(v.on, std::move(changed));
  t->setEnabled(v.enabled);
  t->setAccessibleName(Q(v.title));
  *out = t;
  return ToggleRow(Q(v.title), Q(v.hint), t);
}

QString Link(const std::string& url, const std::string& text) {
  // Both values are escaped because the label reads them as HTML: an & in the address becomes
  // &amp;. They go into a single arg() call, so a sequence such as %1F in the address is not taken
  // for a place marker.
  return QString("<a href=\"%1\">%2</a>").arg(Q(url).toHtmlEscaped(), Q(text).toHtmlEscaped());
}

}  // namespace

SettingsPage BuildSettingsPage(app::Desktop& d, std::function<void()> confirm_uninstall) {
  SettingsPage s;
  // The handlers below keep references to d and c, so both must outlive the page. The view is a
  // snapshot used only while building.
  app::SettingsController& c = d.Settings();
  const app::SettingsView v = c.View();

  QWidget* finder = new Card(Column({
      SubHeading("File manager"),
      SwitchRow(v.locations, &s.locations, [&c](bool on) { c.SetIntegration(on); }),
      SwitchRow(v.finder_icons, &s.finder_icons, [&c](bool on) { c.SetFinderIcons(on); }),
  }));

  // The Startup switches change in the background; one whose change fails slides back.
  auto switch_back = [](std::shared_ptr<QPointer<Toggle>> t) {
    // The argument is the state to return to: a tap from off to on that fails ends in
    // SetOn(false).
    return [t](bool back) {
      if (*t) (*t)->SetOn(back);
    };
  };
  // The toggle is made inside SwitchRow, after its callback has been written, so the callback
  // holds a shared slot that is filled further down. The QPointer in it turns null if the toggle
  // is deleted before the background change ends.
  auto login_ptr = std::make_shared<QPointer<Toggle>>();
  auto service_ptr = std::make_shared<QPointer<Toggle>>();
  QWidget* login_row =
      SwitchRow(v.login, &s.login, [&c, login_ptr, switch_back](bool on) { c.SetLoginItem(on, switch_back(login_ptr)); });
  QWidget* service_row = SwitchRow(
      v.service, &s.service, [&c, service_ptr, switch_back](bool on) { c.SetService(on, switch_back(service_ptr)); });
  *login_ptr = s.login;
  *service_ptr = s.service;
  // Lets the controller move the switch later, when it has learned the login item's state from the
  // system.
  c.BindLoginToggle([login_ptr](bool on) {
    if (*login_ptr) (*login_ptr)->SetOn(on);
  });
  QWidget* startup = new Card(Column({SubHeading("Startup"), login_row, service_row}));

  // Updates card.
  s.upd_version = Caption(Q(d.VersionLine()));
  s.upd_status = Caption(Q(app::Updater::IdleStatus()));
  s.upd_btn = ActionButton("Update", "download", Importance::kHigh);
  // Hidden until ShowUpdateCard gets a view with update_visible set.
  s.upd_btn->hide();
  s.check_btn = ActionButton("Check for updates", "viewRefresh");
  QObject::connect(s.upd_btn, &QPushButton::clicked, [&d] { d.RunUpdate(); });
  QObject::connect(s.check_btn, &QPushButton::clicked, [&d] { d.CheckNow(); });
  // This switch reads and writes the desktop object's own setting, so its view is put together
  // here instead of coming from the controller.
  app::SwitchView auto_view{.title = "Install updates automatically",
                            .hint = "A new version is downloaded, checked against its published checksum and "
                                    "installed by itself; Velmora restarts and your drives come back. Off: you are "
                                    "told and choose when.",
                            .on = d.AutoUpdateOn()};
  QWidget* updates = new Card(Column({SubHeading("Updates"), s.upd_version, s.upd_status, Row({s.upd_btn, s.check_btn}),
                                      SwitchRow(auto_view, &s.auto_update, [&d](bool on) { d.SetAutoUpdate(on); })}));

  // About card.
  auto* credits = new QLabel(QString("Created by ") + Link(app::kAuthorSite, app::kAuthorName) +
                             "&nbsp;&nbsp;·&nbsp;&nbsp;Downloads and updates at " + Link(v.site_url, v.site_host));
  credits->setTextFormat(Qt::RichText);
  credits->setObjectName("credits");
  credits->setWordWrap(true);
  credits->setOpenExternalLinks(true);
  // Makes the links reachable by keyboard as well as by mouse, and the text selectable.
  credits->setTextInteractionFlags(Qt::TextBrowserInteraction);
  QLabel* settings_line = Caption(Q(v.settings_line));
  QLabel* logs_line = Caption(Q(v.logs_line));
  // Selectable, so that the text can be copied out of the window.
  for (QLabel* l : {settings_line, logs_line}) l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QWidget* about = new Card(Column({SubHeading("About Velmora"), Styled(Q(v.about), TextStyle::kPlain), credits,
                                    settings_line, logs_line}));

  // Uninstall card.
  s.uninstall_btn = ActionButton("Uninstall Velmora\u2026", "delete", Importance::kDanger);
  QObject::connect(s.uninstall_btn, &QPushButton::clicked, [confirm_uninstall] {
    if (confirm_uninstall) confirm_uninstall();
  });
  QWidget* uninstall = new Card(Column({SubHeading("Uninstall"), Caption(Q(v.uninstall)), Row({s.uninstall_btn})}));

  auto* body = Column({finder, startup, updates, about, uninstall}, 12);
  // The expanding spacer takes up spare height, which keeps the cards together at the top; the
  // layout owns it.
  body->layout()->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
  s.page = Page(PageHeader("Settings", "Options that apply to every drive."), body);
  return s;
}

void ShowUpdateCard(const SettingsPage& s, const app::UpdateView& v, const std::string& version_line) {
  SetText(s.upd_status, Q(v.status));
  SetText(s.upd_version, Q(v.version_line.value_or(version_line)));
  s.upd_btn->setVisible(v.update_visible);
  s.upd_btn->setEnabled(v.update_enabled);
  // The label changes only while the button can be pressed. A visible but disabled button keeps
  // its last text, such as "Update to 0.4.0".
  if (v.update_visible && v.update_enabled) s.upd_btn->setText(Q(v.update_text));
  s.check_btn->setEnabled(v.check_enabled);
}

UpdateBanner::UpdateBanner(std::function<void()> update_now, std::function<void()> later, QWidget* parent)
    : QWidget(parent) {
  auto* l = new QHBoxLayout(this);
  const int pad = static_cast<int>(ThemeSize("padding"));
  l->setContentsMargins(2 * pad, pad, 2 * pad, pad);
  auto* icon = new QLabel;
  icon->setPixmap(DrawIcon("info", ThemeColor("foreground"), 20));
  l->addWidget(icon);
  text_ = Strong("");
  text_->setWordWrap(true);
  // The stretch gives the text the spare width and so pushes the buttons to the right edge.
  l->addWidget(text_, 1);
  update_now_ = ActionButton("Update now", "download", Importance::kHigh);
  later_ = ActionButton("Later", "");
  l->addWidget(update_now_);
  l->addWidget(later_);
  // Both callbacks are called unchecked and must be set, since an empty std::function throws.
  QObject::connect(update_now_, &QPushButton::clicked, [f = std::move(update_now)] { f(); });
  QObject::connect(later_, &QPushButton::clicked, [f = std::move(later)] { f(); });
}

void UpdateBanner::Show(const app::UpdateView& v) {
  SetText(text_, Q(v.banner_text));
  update_now_->setVisible(v.banner_button_visible);
  update_now_->setEnabled(v.banner_button_visible);
  // The banner itself appears or goes at once; only the slot around it is animated. Without a
  // parent there is no slide.
  setVisible(v.banner_visible);
  // The slot slides open and shut: the page below glides rather than jumps when an update turns up.
  if (QWidget* slot = parentWidget()) Slide(slot, v.banner_visible);
  update();
}

void UpdateBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Alpha 34 of 255 is about 13 percent, so what lies beneath shows through the tint.
  p.fillRect(rect(), QColor(0x6C, 0x5C, 0xFF, 34));
}

QDialog* UninstallConfirmDialog(QWidget* parent, bool in_bundle) {
  auto* dlg = new QDialog(parent);
  dlg->setWindowTitle("Uninstall");
  // The caller keeps only a QPointer, which turns null when the closed dialog is deleted; that is
  // what allows the question to be asked again.
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  auto* l = new QVBoxLayout(dlg);
  l->addWidget(SubHeading("Uninstall Velmora?"));
  QString steps = Q(app::UninstallStepsText(in_bundle));
  // A newline at the end would show as an empty line under the steps.
  if (steps.endsWith('\n')) steps.chop(1);
  l->addWidget(Caption(steps));
  l->addWidget(Caption("Your files stay in the cloud. This cannot be undone on this computer, but reinstalling is "
                       "just running the installer again."));
  auto* keep = ActionButton("Keep", "");
  auto* go = ActionButton("Uninstall", "", Importance::kDanger);
  auto* buttons = new QWidget;
  auto* bl = new QHBoxLayout(buttons);
  bl->setContentsMargins(0, 8, 0, 0);
  bl->addStretch(1);
  bl->addWidget(keep);
  bl->addWidget(go);
  l->addWidget(buttons);
  QObject::connect(keep, &QPushButton::clicked, dlg, &QDialog::reject);
  QObject::connect(go, &QPushButton::clicked, dlg, &QDialog::accept);
  // Enter keeps (the safe answer), Escape too; "Uninstall" takes a click or Space.
  EnterPresses(dlg, keep);
  dlg->setFixedWidth(600);
  return dlg;
}

UninstallProgressDialog::UninstallProgressDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Uninstalling");
  // Removes the close button where the window system heeds the hint; the empty reject() covers
  // Escape and other requests to close.
  setWindowFlag(Qt::WindowCloseButtonHint, false);
  auto* l = new QVBoxLayout(this);
  label_ = Styled("Removing drives\u2026", TextStyle::kPlain);
  label_->setWordWrap(true);
  bar_ = new QProgressBar;
  // An equal minimum and maximum of 0 turns the bar into a busy indicator, since the number of
  // steps left is not tracked.
  bar_->setRange(0, 0);
  bar_->setTextVisible(false);
  l->addWidget(label_);
  l->addWidget(bar_);
  setFixedWidth(480);
}

void UninstallProgressDialog::SetLabel(const QString& text) { SetText(label_, text); }

QDialog* UninstallResultDialog(QWidget* parent, const std::vector<std::string>& problems, std::function<void()> quit) {
  // Not deleted on close: the dialog stays with its parent, so the pointer the caller holds
  // remains valid after the answer.
  auto* dlg = new QDialog(parent);
  dlg->setWindowTitle("Uninstalled");
  auto* l = new QVBoxLayout(dlg);
  auto* text = Styled(Q(app::UninstallResultText(problems)), TextStyle::kPlain);
  text->setWordWrap(true);
  // Selectable, so that the problems listed can be copied.
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  l->addWidget(text);
  auto* ok = ActionButton("Quit", "", Importance::kHigh);
  auto* buttons = new QWidget;
  auto* bl = new QHBoxLayout(buttons);
  bl->setContentsMargins(0, 8, 0, 0);
  bl->addStretch(1);
  bl->addWidget(ok);
  l->addWidget(buttons);
  QObject::connect(ok, &QPushButton::clicked, dlg, &QDialog::accept);
  EnterPresses(dlg, ok);
  // finished follows accept and reject alike, and closing the window goes through reject, so
  // "Quit", Escape and the close box all end here. The callback must not be empty.
  QObject::connect(dlg, &QDialog::finished, dlg, [quit = std::move(quit)] { quit(); });
  dlg->setFixedWidth(520);
  return dlg;
}

}  // namespace velmora::gui
