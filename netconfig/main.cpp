// orvanescan3config: the administrator's configuration tool.
#include "orvanescan3config.h"

int main(int argc, char** argv) { return tool_main(argc, argv); }
