// Commands of xlqtool. Each returns the process exit code.
#ifndef XLQ_TOOLS_XLQTOOL_COMMANDS_H
#define XLQ_TOOLS_XLQTOOL_COMMANDS_H

int CmdParamsDefault(int argc, char** argv);
int CmdParamsCheck(int argc, char** argv);
int CmdDes(int argc, char** argv, bool decrypt);
int CmdPool(int argc, char** argv);
int CmdDemo(int argc, char** argv);

#endif
