// Building an enciphered parameter container from parameter texts.
#ifndef XLQ_TOOLS_XLQTOOL_CONTAINERCOMMAND_H
#define XLQ_TOOLS_XLQTOOL_CONTAINERCOMMAND_H

// xlqtool container OUT VERSION [--key KEYFILE] MAIN0 HIGH0 [MAIN1 HIGH1 ...]
int CmdContainer(int argc, char** argv);

#endif
