#pragma once
// Pieces of the window's look shared by the main window and the manual: fonts, text panes,
// the link label and spacing helpers. Internal to the front end.

#include <QFont>
#include <QLabel>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>
#include <string>

class QHBoxLayout;
class QMouseEvent;
class QPlainTextEdit;
class QWidget;

namespace mirava::gui {

QString qs(const std::string& s);

// The families that hold colour emoji on the desktop platforms, in the order they are
// tried; a family that a machine lacks is skipped.
const QStringList& emoji_families();

// The font "Segoe UI" (the window's labels) and "Consolas" (the log pane) of `points`
// points, or a font of the same kind and size where they are missing. Both fall back to an
// emoji font for the characters they lack, so that the run's markers never show as boxes.
QFont ui_font(int points);
QFont log_font(int points);

// A pane that wraps long words instead of scrolling sideways and has no scroll bars.
void make_text_pane(QPlainTextEdit* pane, const QFont& font);

// A row with the given outer space and no space between its widgets.
QHBoxLayout* row_layout(int left, int top, int right, int bottom);

// `preferred`, or less where the screen that shows `window` has less room for it and its
// frame; never less than the window's minimum size.
QSize size_for_screen(const QWidget* window, QSize preferred);

// The width of `chars` digits in the widget's font.
int char_width(const QWidget* widget, int chars);

// A label that acts on a press of the left mouse button, as a link does.
class LinkLabel : public QLabel {
 public:
  LinkLabel(const QString& text, std::function<void()> on_press, QWidget* parent);

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  std::function<void()> on_press_;
};

}  // namespace mirava::gui
