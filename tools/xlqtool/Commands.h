// Commands of xlqtool. Each returns the process exit code.
#ifndef XLQ_TOOLS_XLQTOOL_COMMANDS_H
#define XLQ_TOOLS_XLQTOOL_COMMANDS_H

#include <string>

int CmdParamsDefault(int argc, char** argv);
int CmdParamsCheck(int argc, char** argv);
int CmdDes(int argc, char** argv, bool decrypt);
int CmdPool(int argc, char** argv);
int CmdDemo(int argc, char** argv);
int CmdScore(int argc, char** argv);
int CmdRender(int argc, char** argv);

// Reads a cipher key from the first line of a key file (at most 24 bytes are
// used; the line end is not part of the key). False when the file cannot be read.
bool ReadKeyFile(const char* path, std::string* key);

#endif
