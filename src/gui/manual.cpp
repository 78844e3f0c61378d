/*
 * Builds the user manual's text and shows it in a window of its own. manual_text fills the Global
 * and EU addresses into a fixed list of lines and joins them. open_manual_window puts that text
 * into a ManualPane, which then marks each http or https address as a link, so the text must be in
 * the document before mark_links runs. A left press on a link opens it through the desktop's
 * browser, and every other press keeps the pane's usual behaviour.
 */
#include "gui/manual.hpp"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>
#include <vector>

#include "gui/look.hpp"

namespace mirava::gui {

// The search goes by region name and the first match wins. A name missing from the table gives
// empty addresses, so the manual still builds but shows blank portal and intake entries.
std::string manual_text(const RegionTable& regions) {
  auto addresses_of = [&regions](const std::string& name) {
    for (const auto& [region, addresses] : regions) {
      if (region == name)
        return addresses;
    }
    return RegionAddresses{};
  };
  // Only these two regions are looked up, so any other row of the table never appears in the text.
  const RegionAddresses global = addresses_of("Global");
  const RegionAddresses eu = addresses_of("EU");
  const std::string link = WHATSAPP_LINK;

  // Each entry is one line of the manual, even where its text is split over several literals,
  // since adjacent literals join into one string. The empty entries give the blank lines,
  // including the one at the very top.
  const std::vector<std::string> lines = {
      "",
      "Mirava Project Duplicator (GUI)",
      DEV_TAG,
      "Contact (WhatsApp): " + link,
      "",
      "What this app does:",
      "\u2022 Creates an exact duplicate of a Mirava project (\"asset\") from a Source account to "
      "a "
      "Destination account.",
      "\u2022 Transfers EVERYTHING \u2014 the form, all versions, any form media, PLUS all "
      "submissions with their attachments.",
      "\u2022 The new project in the destination keeps the SAME name as the source. You may rename "
      "it in Mirava to distinguish it.",
      "  To confirm which is the duplicate, check \u201cDate Modified\u201d or \u201cDate "
      "Deployed\u201d \u2014 the newest is the transfer.",
      "",
      "Fields:",
      "1) Region",
      "   - Choose where your Mirava servers are hosted:",
      "     \u2022 Global:  " + global.portal + "  /  " + global.intake,
      "     \u2022 EU:      " + eu.portal + "  /  " + eu.intake,
      "     \u2022 Other server\u2026: type the addresses of your own server\u2019s project "
      "service and collection service (https://).",
      "",
      "2) Same account",
      "   - When checked, the Source token is also used for the Destination. Uncheck if cloning "
      "between different accounts.",
      "",
      "3) Source API Token",
      "   - API token from the Source account (Account Settings \u2192 API Token). Used to read "
      "the "
      "source asset and submissions.",
      "",
      "4) Source Asset UID",
      "   - The UID of the project to clone (in the project URL after /forms/).",
      "     Example: " + global.portal + "/#/forms/aBC123XYZ/summary \u2192 UID = aBC123XYZ",
      "",
      "5) Destination API Token",
      "   - API token from the Destination account. Required if \u201cSame account\u201d is off.",
      "",
      "6) Remember tokens",
      "   - Keeps both tokens in your system\u2019s keyring for the next start. Off: they are kept "
      "nowhere.",
      "",
      "7) Parallel transfers",
      "   - How many transfers run at once (1, 2, 4 or 8). More is faster on a good connection.",
      "",
      "How to use:",
      "1) Select Region (Global or EU).",
      "2) If duplicating within the SAME account, keep \u201cSame account\u201d checked.",
      "3) Paste Source API Token, Source Asset UID; if needed, paste Destination API Token.",
      "4) Click Start. Watch the status line. When it says \u201cFinished \u2014 copy "
      "complete\u201d, the copy was checked against the source and holds everything.",
      "5) In Mirava, you\u2019ll see a new project with the same name; feel free to rename it "
      "(e.g., add \u201c_Copy\u201d or today\u2019s date).",
      "6) Stop ends a run safely. Press Start again and choose \u201cComplete that copy\u201d to "
      "finish it \u2014 no second project is made.",
      "",
      "Notes:",
      "\u2022 Large projects (many submissions or large media) may take time \u2014 this is "
      "normal. If you must stop or close the app, the copy can be completed later.",
      "\u2022 Your tokens and data are used only on your computer to talk directly to "
      "Mirava\u2019s official servers.",
      "  Stored: your choices (never the tokens) in your settings folder, the list of your copies "
      "in "
      "the program folder, and the tokens only with \u201cRemember tokens\u201d, in your "
      "system\u2019s keyring. Nothing is shared or sent anywhere else.",
      "\u2022 If Mirava briefly rejects some requests (rate limits), press Start again and choose "
      "\u201cComplete that copy\u201d \u2014 already transferred items are skipped.",
      "\u2022 If the server refuses a token, the Source Asset UID or the server\u2019s address, "
      "the window marks that field in red and names it in the log.",
      "",
      "Support:",
      "\u2022 WhatsApp: " + link,
  };
  // Every line, the last one too, ends with a line break.
  std::string text;
  for (const auto& line : lines)
    text += line + "\n";
  return text;
}

namespace {

// The manual's pane: its web addresses are links, opened in the user's browser by a press of
// the left mouse button, with the hand-shaped pointer over them.
class ManualPane : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;

  // Marks every address in the text as a link to itself.
  void mark_links() {
    // The pattern is static, so it is compiled once for all panes. A match runs up to the next
    // white space character.
    static const QRegularExpression address(QStringLiteral("https?://[^\\s]+"));
    QTextCursor cursor(document());
    auto matches = address.globalMatch(toPlainText());
    while (matches.hasNext()) {
      const QRegularExpressionMatch match = matches.next();
      // Offsets in toPlainText line up with document positions because each line break counts as
      // one in both.
      cursor.setPosition(static_cast<int>(match.capturedStart()));
      cursor.setPosition(static_cast<int>(match.capturedEnd()), QTextCursor::KeepAnchor);
      // The anchor flag and its href are what link_at reads back; underline and the palette's link
      // colour only give the look.
      QTextCharFormat link;
      link.setAnchor(true);
      link.setAnchorHref(match.captured());
      link.setFontUnderline(true);
      link.setForeground(palette().link());
      // Merging rather than setting keeps the font that make_text_pane gave the pane.
      cursor.mergeCharFormat(link);
    }
  }

  QString link_at(const QPoint& position) const {
    // cursorForPosition returns the gap between characters nearest the pointer, not a character.
    const QTextCursor cursor = cursorForPosition(position);
    // The format of a cursor is that of the character before it: the one under the pointer
    // is after it.
    QTextCursor after = cursor;
    after.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
    return after.charFormat().anchorHref();
  }

 protected:
  // Moves without a pressed button arrive only because open_manual_window turns on mouse tracking.
  void mouseMoveEvent(QMouseEvent* event) override {
    viewport()->setCursor(link_at(event->position().toPoint()).isEmpty() ? Qt::IBeamCursor
                                                                         : Qt::PointingHandCursor);
    QPlainTextEdit::mouseMoveEvent(event);
  }
  // The event is taken only for a left press on a link; any other press, such as a selection or
  // the context menu, goes to the base class.
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) {
      const QString href = link_at(event->position().toPoint());
      if (!href.isEmpty()) {
        QDesktopServices::openUrl(QUrl(href));
        event->accept();
        return;
      }
    }
    QPlainTextEdit::mousePressEvent(event);
  }
};

}  // namespace

QWidget* open_manual_window(QWidget* owner, const RegionTable& regions) {
  // Qt::Window makes a top-level window that still has `owner` as its parent, so it is destroyed
  // along with `owner`.
  auto* window = new QWidget(owner, Qt::Window);
  // The window frees itself when the user closes it, so the returned pointer must not be used
  // after that.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setObjectName(QStringLiteral("user_manual"));
  window->setWindowTitle(QStringLiteral("User Manual"));
  window->setAccessibleName(QStringLiteral("User Manual"));
  // The screen decides: on a small one the window is smaller and its text scrolls.
  window->resize(size_for_screen(window, QSize(720, 560)));
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* pane = new ManualPane(window);
  pane->setObjectName(QStringLiteral("manual_text"));
  pane->setAccessibleName(QStringLiteral("User manual text"));
  // make_text_pane switches the vertical bar off; the next step turns it back on for this pane.
  make_text_pane(pane, ui_font(10));
  // Unlike the log pane, whose end is always in sight, the manual is read from its top: what
  // does not fit is reached with the scroll bar.
  pane->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  pane->setMouseTracking(true);
  QTextCursor start(pane->document());
  start.movePosition(QTextCursor::Start);
  start.insertText(qs(manual_text(regions)));
  // Links can only be marked once the text is in the document. The pane becomes read-only after
  // these programmatic edits.
  pane->mark_links();
  pane->setReadOnly(true);
  // Insertion leaves the caret at the end, so it is moved back to make the window open at the top.
  pane->moveCursor(QTextCursor::Start);
  layout->addWidget(pane);
  window->show();
  return window;
}

}  // namespace mirava::gui
