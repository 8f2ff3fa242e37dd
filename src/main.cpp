#include "app/app.hpp"

int main(int argc, char** argv) { return kelvane::app::main_entry(argc, argv); }
