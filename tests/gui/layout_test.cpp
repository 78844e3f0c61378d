// The main window on a 1366 x 768 screen, at the scale that QT_SCALE_FACTOR sets (CTest runs
// this program once per scale): it fits the screen, and at every size it allows, the smallest
// included, every widget gets the room it asks for and lies inside the window.

#include <QAbstractButton>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

#include "gui_test_support.hpp"

using namespace mirava;
using namespace mirava::gui;
using namespace mirava::gui::testing;

namespace {

constexpr int kWait = static_cast<int>(kGenerousWait.count());

// What a desktop takes around a window, in logical pixels: on Windows, whose decorations are
// the largest, a frame of 8 on either side, a title bar of about 31, and a task bar of 48
// along the bottom of the screen at any scale.
constexpr QSize kFrame(16, 40);
constexpr int kTaskBar = 48;

QSize logical_screen(const App& app) {
  return app.screen()->geometry().size();
}

QString describe(const QWidget* widget) {
  return QStringLiteral("%1 \"%2\" of %3 x %4 at %5,%6")
      .arg(QString::fromLatin1(widget->metaObject()->className()), widget->objectName())
      .arg(widget->width())
      .arg(widget->height())
      .arg(widget->x())
      .arg(widget->y());
}

bool shows_text(const QWidget* widget) {
  return qobject_cast<const QLabel*>(widget) != nullptr ||
         qobject_cast<const QAbstractButton*>(widget) != nullptr ||
         qobject_cast<const QComboBox*>(widget) != nullptr;
}

}  // namespace

class LayoutTest : public QObject {
  Q_OBJECT

 private:
  std::optional<ProgramRoot> root_;

 private slots:
  void init() { root_.emplace(); }
  void cleanup() { root_.reset(); }

  void the_screen_is_the_one_asked_for() {
    App app;
    const double scale = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")).toDouble();
    QCOMPARE(app.screen()->geometry().width(), qRound(1366 / scale));
    QCOMPARE(app.screen()->geometry().height(), qRound(768 / scale));
  }

  void minimum_size_is_the_layouts_own() {
    App app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app, kWait));
    QCOMPARE(app.minimumSize(), app.layout()->totalMinimumSize());
    // The smallest window, with its frame, fits beside the task bar.
    const QSize room = logical_screen(app) - kFrame - QSize(0, kTaskBar);
    QVERIFY2(app.minimumWidth() <= room.width() && app.minimumHeight() <= room.height(),
             qPrintable(QStringLiteral("minimum %1 x %2, room %3 x %4")
                            .arg(app.minimumWidth())
                            .arg(app.minimumHeight())
                            .arg(room.width())
                            .arg(room.height())));
  }

  void opens_within_the_screen() {
    App app;
    const QSize available = app.screen()->availableGeometry().size();
    QVERIFY2(app.width() <= 820 && app.height() <= 620,
             qPrintable(QStringLiteral("%1 x %2").arg(app.width()).arg(app.height())));
    QVERIFY(app.width() >= app.minimumWidth() && app.height() >= app.minimumHeight());
    QVERIFY(app.width() + kFrame.width() <= available.width());
    QVERIFY(app.height() + kFrame.height() <= available.height());
    // Where the screen has room for it, the window opens at its full size.
    if (available.width() >= 820 + kFrame.width() && available.height() >= 620 + kFrame.height())
      QCOMPARE(app.size(), QSize(820, 620));

    app.open_manual();
    QWidget* manual = named_child<QWidget>(app, "user_manual");
    QVERIFY(manual->width() <= 720 && manual->height() <= 560);
    QVERIFY(manual->width() + kFrame.width() <= available.width());
    QVERIFY(manual->height() + kFrame.height() <= available.height());
    // Its text is taller than the window at every scale: the scroll bar reaches the rest.
    QVERIFY(QTest::qWaitForWindowExposed(manual, kWait));
    auto* pane = named_child<QPlainTextEdit>(*manual, "manual_text");
    QTRY_VERIFY_WITH_TIMEOUT(pane->verticalScrollBar()->isVisible(), kWait);
    QVERIFY(pane->verticalScrollBar()->maximum() > 0);
    QVERIFY(pane->geometry().bottom() < manual->height());
    pane->verticalScrollBar()->setValue(pane->verticalScrollBar()->maximum());
    // The last line, then, is in sight.
    const QTextBlock last = pane->document()->lastBlock().previous();
    QCOMPARE(last.text().left(10), QStringLiteral("\u2022 WhatsApp"));
    QTRY_VERIFY_WITH_TIMEOUT(pane->viewport()->rect().contains(pane->cursorRect(QTextCursor(last))),
                             kWait);
    manual->close();
  }

  void nothing_is_clipped_data() {
    QTest::addColumn<QString>("shape");
    QTest::addColumn<bool>("other_server");
    for (const bool other : {false, true}) {
      const char* with = other ? ", other server" : "";
      QTest::addRow("smallest%s", with) << QStringLiteral("smallest") << other;
      QTest::addRow("as opened%s", with) << QStringLiteral("as opened") << other;
      QTest::addRow("narrowest, as tall as the screen%s", with)
          << QStringLiteral("narrow") << other;
      QTest::addRow("lowest, as wide as the screen%s", with) << QStringLiteral("low") << other;
    }
  }

  void nothing_is_clipped() {
    QFETCH(QString, shape);
    QFETCH(bool, other_server);
    App app;
    const WindowWidgets w(app);
    // The longest texts that the window shows in its fields and status line.
    w.same_account->setChecked(false);
    w.status->setText(QStringLiteral(
        "Stopped \u2014 copy incomplete: 12,000 submissions and 30,000 files missing. "
        "Press Start to complete it."));
    if (other_server)
      w.region_var->setCurrentText(QString::fromUtf8(OTHER_SERVER));
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app, kWait));
    const QSize room = app.screen()->availableGeometry().size() - kFrame;
    QSize size = app.size();
    if (shape == QStringLiteral("smallest"))
      size = app.minimumSize();
    if (shape == QStringLiteral("narrow"))
      size = QSize(app.minimumWidth(), room.height());
    if (shape == QStringLiteral("low"))
      size = QSize(room.width(), app.minimumHeight());
    app.resize(size);
    QTRY_COMPARE_WITH_TIMEOUT(app.size(), size, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(w.log->geometry().bottom() <= app.height(), true, kWait);

    const QRect inside = app.rect();
    int checked = 0;
    // The widgets of the window and those of the row of another server's addresses.
    QList<QWidget*> widgets = app.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    QWidget* other_row = named_child<QWidget>(app, "other_server_row");
    widgets += other_row->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* widget : widgets) {
      if (widget->isWindow() || !widget->isVisible())
        continue;
      ++checked;
      const QRect geometry = widget->parentWidget() == other_row
                                 ? widget->geometry().translated(other_row->pos())
                                 : widget->geometry();
      QVERIFY2(inside.contains(geometry), qPrintable(describe(widget)));
      const QSize least = shows_text(widget)
                              ? widget->sizeHint()
                              : widget->minimumSizeHint().expandedTo(widget->minimumSize());
      QVERIFY2(
          widget->width() >= least.width() && widget->height() >= least.height(),
          qPrintable(describe(widget) +
                     QStringLiteral(", asks for %1 x %2").arg(least.width()).arg(least.height())));
      if (auto* field = qobject_cast<QLineEdit*>(widget))
        QVERIFY2(field->height() >= field->sizeHint().height(), qPrintable(describe(widget)));
    }
    // Title, credit, two contact labels, four captions, two check boxes, the drop-down, three
    // fields, four buttons, the status caption, bar and label, the caption and drop-down of the
    // parallel transfers, and the log pane; with another server, its caption, its row and the
    // row's two fields and caption.
    QCOMPARE(checked, other_server ? 29 : 24);
    // The longest closing status is shown whole, on two lines at most.
    const QRect needed = QFontMetrics(w.status->font())
                             .boundingRect(QRect(0, 0, w.status->contentsRect().width(), 10000),
                                           Qt::TextWordWrap, w.status->text());
    QVERIFY2(needed.height() <= w.status->contentsRect().height(), qPrintable(describe(w.status)));
    // The log pane keeps a few lines in sight.
    QVERIFY2(w.log->height() >= 4 * QFontMetrics(w.log->font()).lineSpacing(),
             qPrintable(describe(w.log)));
  }
};

QTEST_MAIN(LayoutTest)
#include "layout_test.moc"
