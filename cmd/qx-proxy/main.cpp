/*
 * Passes the process arguments on and returns the command's exit status.
 */
#include "cmd/qx-proxy/command.h"

int main(int argc, char** argv) { return qx::command::Main(argc, argv); }
