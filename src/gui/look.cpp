#include "gui/look.hpp"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTextOption>
#include <utility>

namespace mirava::gui {

namespace {

// "Segoe UI" and "Consolas" are not everywhere; a font of the same kind and size stands in.
QFont font_or_fallback(const QString& family, QFontDatabase::SystemFont fallback, int points) {
  QFont font =
      QFontDatabase::hasFamily(family) ? QFont(family) : QFontDatabase::systemFont(fallback);
  font.setPointSize(points);
  // Fonts for text hold few of the run's markers: the first family that has a character
  // draws it, so the emoji families come after the text family. That family is the one the
  // system really matched: a generic name such as "Sans Serif" is no family of its own and
  // would be skipped, which would leave the emoji font to draw digits and spaces.
  QStringList families{QFontInfo(font).family()};
  families.append(emoji_families());
  font.setFamilies(families);
  return font;
}

}  // namespace

QString qs(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

const QStringList& emoji_families() {
  static const QStringList families{QStringLiteral("Noto Color Emoji"),
                                    QStringLiteral("Segoe UI Emoji"),
                                    QStringLiteral("Apple Color Emoji")};
  return families;
}

QFont ui_font(int points) {
  return font_or_fallback(QStringLiteral("Segoe UI"), QFontDatabase::GeneralFont, points);
}

QFont log_font(int points) {
  return font_or_fallback(QStringLiteral("Consolas"), QFontDatabase::FixedFont, points);
}

void make_text_pane(QPlainTextEdit* pane, const QFont& font) {
  pane->setFont(font);
  pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // A word longer than the pane is broken rather than hidden: there is no horizontal bar.
  pane->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

QHBoxLayout* row_layout(int left, int top, int right, int bottom) {
  auto* layout = new QHBoxLayout;
  layout->setContentsMargins(left, top, right, bottom);
  layout->setSpacing(0);
  return layout;
}

QSize size_for_screen(const QWidget* window, QSize preferred) {
  // Room for the frame and title bar that the desktop adds around the window; those of
  // Windows, the largest, take about this much.
  const QSize frame(16, 40);
  QSize room = preferred;
  if (const QScreen* screen = window->screen())
    room = screen->availableGeometry().size() - frame;
  return preferred.boundedTo(room).expandedTo(window->minimumSize());
}

int char_width(const QWidget* widget, int chars) {
  return chars * QFontMetrics(widget->font()).horizontalAdvance(QLatin1Char('0'));
}

LinkLabel::LinkLabel(const QString& text, std::function<void()> on_press, QWidget* parent)
    : QLabel(text, parent), on_press_(std::move(on_press)) {}

void LinkLabel::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    on_press_();
    event->accept();
    return;
  }
  QLabel::mousePressEvent(event);
}

}  // namespace mirava::gui
