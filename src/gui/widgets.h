// The building blocks of every page: text styles, cards, page headers,
// scrolling pages, avatars, fixed cells and settings rows. Colours are taken
// from the app's theme when a widget is built: a card built in the light
// variant stays light until it is rebuilt.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace velmora::gui {

class Toggle;

// Text styles: heading ("headingText" size, bold), sub-heading
// ("subHeadingText", bold), caption ("helperText" size in the "placeholder"
// colour), strong (bold, normal size).
enum class TextStyle { kPlain, kHeading, kSubHeading, kCaption, kStrong };
QLabel* Styled(const QString& text, TextStyle style, QWidget* parent = nullptr);
inline QLabel* Heading(const QString& text) { return Styled(text, TextStyle::kHeading); }
inline QLabel* SubHeading(const QString& text) { return Styled(text, TextStyle::kSubHeading); }
inline QLabel* Caption(const QString& text) { return Styled(text, TextStyle::kCaption); }
inline QLabel* Strong(const QString& text) { return Styled(text, TextStyle::kStrong); }
// A label that shows `text` as it is, never as markup: for every text that may come from outside (names,
// paths, server errors).
QLabel* Plain(const QString& text = QString());
// Replaces a styled text's words; its style stays.
void SetText(QLabel* label, const QString& text);

// The content on a rounded card (radius 12, outline 1) in the card colours
// of the variant at build time, padded twice by the theme's "padding".
class Card : public QWidget {
 public:
  explicit Card(QWidget* content, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor fill_, outline_;
};

// A heading over a caption.
QWidget* PageHeader(const QString& title, const QString& subtitle);

// A whole page: the header (padded) at the top, the footer (padded) at the
// bottom when given, and between them the body (padded) in an area that
// scrolls vertically only; the body takes the area's width.
QWidget* Page(QWidget* header, QWidget* body, QWidget* footer = nullptr);

// A circle in the accent colour (both variants) with the name's initials in
// white bold at 0.38 of its side, `size` by `size`.
class Avatar : public QWidget {
 public:
  Avatar(const QString& name, int size, QWidget* parent = nullptr);
  void SetName(const QString& name);
  const QString& Text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
};

// The widgets side by side, with the rest of the row left empty.
QWidget* Row(std::initializer_list<QWidget*> widgets);
// The widgets one under the other, `spacing` apart; null ones left out.
QWidget* Column(std::initializer_list<QWidget*> widgets, int spacing = 8);

// The widget in one cell of a fixed size.
QWidget* Sized(QWidget* w, int width, int height);

// Shows or hides `w` by growing or shrinking its height over kSlideTime, so
// that what lies below it glides instead of jumping; showing what is shown
// (or hiding what is hidden) changes nothing.
void Slide(QWidget* w, bool shown);
inline constexpr int kSlideTime = 180;  // milliseconds

// One settings row: the title over the description (a caption in the
// "placeholder" colour, left out when empty), the switch on the right,
// centred vertically.
// Enter in `dlg` presses `button` wherever the focus is (no other button
// takes Enter over as the focused default); Escape rejects the dialog, as
// QDialog does. Buttons added later are covered once the dialog shows.
void EnterPresses(QDialog* dlg, QPushButton* button);

QWidget* ToggleRow(const QString& title, const QString& description, Toggle* toggle);

}  // namespace velmora::gui
