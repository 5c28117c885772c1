// Quillory's entry point.
//
// Our runtime never re-executes this executable to run child processes, so there is no
// child invocation to serve: every command line, one holding "-c" included, is an ordinary
// start and goes straight to the single-instance check.

#include "ui/app.h"

int main(int argc, char** argv) { return quillory::ui::main(argc, argv); }
