#include "app/app_entry.h"

int main(int argc, char** argv) { return pellix::RunPellix(argc, argv); }
