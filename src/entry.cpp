/*
 * Passes the command-line arguments to mailbroomMain and returns its result as the exit status.
 */
#include "main.h"

int main(int argc, char** argv) {
    return mailbroomMain(argc, argv);
}
