#pragma once
// The user manual: its text and the window that shows it.

#include <string>

#include "gui/texts.hpp"

class QWidget;

namespace mirava::gui {

// The manual, one line per entry each ended by a line break, with the addresses of `regions`.
std::string manual_text(const RegionTable& regions = REGIONS);

// Opens a new manual window that belongs to `owner` and closes with it; not modal. Returns
// the window, which deletes itself when the user closes it.
QWidget* open_manual_window(QWidget* owner, const RegionTable& regions);

}  // namespace mirava::gui
