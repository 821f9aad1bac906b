/*
 * Hands the whole program to startup::run and does nothing else.
 */
#include "startup/startup.h"

int main() { startup::run(); }
