#include "app/app.hpp"
#include "tui/run.hpp"

int main(int argc, char** argv) { return kelvane::app::main_entry(argc, argv, kelvane::tui::run); }
