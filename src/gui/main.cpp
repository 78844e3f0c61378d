// mirava-duplicator: the desktop program.

#include <QApplication>

#include "gui/gui_final.hpp"

int main(int argc, char** argv) {
  mirava::gui::switch_streams_to_utf8();
  QApplication application(argc, argv);
  mirava::gui::App window;
  window.show();
  const int status = QApplication::exec();
  // Closing the window ends the program even while a run is going on; see end_process.
  mirava::gui::end_process(status);
}
