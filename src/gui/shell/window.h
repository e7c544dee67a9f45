// The settings window: the update banner slot at the top, the sidebar on the
// left (title, page buttons, network line) and the page area, which shows
// exactly one page. Closing the window only hides it.
#pragma once

#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "health/health.h"

namespace velmora::gui {

// The status dot's colour (StatusColour) as Qt's colour.
QColor StatusQColor(int status);

// A filled circle (the sidebar's network dot).
class Dot : public QWidget {
 public:
  explicit Dot(QColor c, int size, QWidget* parent = nullptr);
  void SetColor(QColor c);
  QColor Color() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor colour_;
};

class Window : public QWidget {
 public:
  // `navigate` runs when a sidebar button is pressed, with its page key.
  Window(const QString& version, std::function<void(std::string_view)> navigate);

  // Adds a page under its key (in the order they should be built).
  void AddPage(std::string_view key, QWidget* page);
  QWidget* PageFor(std::string_view key) const;
  // Makes the page the one shown and its button the highlighted one.
  void ShowPage(std::string_view key);
  // The key of the page shown; empty before the first ShowPage.
  std::string CurrentKey() const;
  void SetNavVisible(std::string_view key, bool visible);
  QPushButton* NavButton(std::string_view key) const;
  // Whether the page's button has high importance (the highlight).
  static bool Highlighted(const QPushButton* b);

  // The network dot and its text.
  void SetNetwork(QColor dot, const QString& text);
  Dot* NetDot() const { return net_dot_; }
  QLabel* NetText() const { return net_text_; }
  // The update banner's slot above the pages; empty and hidden until used.
  QWidget* BannerSlot() const { return banner_; }
  // From now on closing really closes (the app is quitting): Qt asks every
  // window to close before its main loop ends and gives up on a refusal.
  void AllowClose() { allow_close_ = true; }

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  QWidget* BuildSidebar(const QString& version);
  void Highlight(std::string_view key);

  std::function<void(std::string_view)> navigate_;
  QStackedWidget* pages_ = nullptr;
  QWidget* banner_ = nullptr;
  Dot* net_dot_ = nullptr;
  QLabel* net_text_ = nullptr;
  std::map<std::string, QWidget*, std::less<>> page_by_key_;
  std::map<std::string, QPushButton*, std::less<>> nav_;
  std::string current_;
  bool allow_close_ = false;
};

}  // namespace velmora::gui
