#pragma once
// The desktop front end: the main window (App), the output hand-over to its log pane
// (TextRedirect), the manual, and the fixed texts and addresses they show (REGIONS,
// APP_TITLE, DEV_TAG, WHATSAPP_LINK). One header for the programs and tests that use them.

#include "gui/app.hpp"            // IWYU pragma: export
#include "gui/launch.hpp"         // IWYU pragma: export
#include "gui/manual.hpp"         // IWYU pragma: export
#include "gui/text_redirect.hpp"  // IWYU pragma: export
#include "gui/texts.hpp"          // IWYU pragma: export
