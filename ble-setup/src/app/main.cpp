/*
 * Builds the application from the command line, runs it and returns the shell's exit code.
 */
#include "app/application.h"

int main(int argc, char** argv) {
  qorv::Application application(argc, argv);
  application.Run();
  return application.GetExitCode();
}
