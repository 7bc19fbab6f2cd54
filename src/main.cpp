/*
 * Hands the command line to quilnex::run and exits with its result.
 */
#include "app/run.h"

int main(int argc, char** argv) { return quilnex::run(argc, argv); }
