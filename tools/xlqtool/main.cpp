/*
 * Dispatches the xlqtool command line by matching the first argument against fixed command names.
 * The matching handler receives only the arguments after the command name, and its return value
 * becomes the process exit status. A missing or unknown command prints the usage text and exits
 * with 2, while help and --help print it and exit with 0.
 */
#include <stdio.h>
#include <string.h>

#include "tools/xlqtool/Commands.h"
#include "tools/xlqtool/ContainerCommand.h"

namespace {

// Prints to stdout, so the usage text after an error also goes to stdout while the error line
// itself goes to stderr.
void Usage() {
    printf(
        "usage: xlqtool <command> [arguments]\n"
        "  params-default [FILE]        write the engine's default parameter text (stdout without FILE)\n"
        "  params-check FILE            load and check a parameter text; lists every unknown,\n"
        "                               repeated, out-of-range and missing item\n"
        "  des-encrypt IN OUT [KEYFILE] encipher the whole 8-byte blocks of IN into OUT\n"
        "  des-decrypt IN OUT [KEYFILE] decipher them; the key is the build's container key\n"
        "                               unless KEYFILE names a file holding another one\n"
        "  pool [MiB]                   print memory-pool figures over an init/alloc/free round\n"
        "  demo DIR                     write the demonstration outputs into DIR\n"
        "  render OUT --frames F,.. --evs E,.. --ref R (--params TEXT | --container FILE)\n"
        "                               HDR render of a bracket (xlqtool render for the options)\n"
        "  score --bracket DIR OUT...   3-scale MEF-SSIM of fused outputs (.yuv or .png) on luma\n"
        "                               against the bracket in DIR (its bracket.txt)\n"
        "  container OUT VERSION [--key KEYFILE] MAIN0 HIGH0 [MAIN1 HIGH1 ...]\n"
        "                               write an enciphered parameter container, one main and\n"
        "                               one high-ISO parameter text per sensor id\n");
}

}  // namespace

int main(int argc, char** argv) {
    // With only the program name there is no command to match, so the usage text is printed and
    // status 2 is returned.
    if (argc < 2) {
        Usage();
        return 2;
    }
    const char* cmd = argv[1];
    // Each handler gets argc - 2 and argv + 2, so its first argument is the one after the command
    // name; for example "xlqtool pool 64" passes a count of 1 and the single argument "64".
    if (strcmp(cmd, "params-default") == 0) return CmdParamsDefault(argc - 2, argv + 2);
    if (strcmp(cmd, "params-check") == 0) return CmdParamsCheck(argc - 2, argv + 2);
    // One handler serves both directions, and the final flag picks deciphering when true and
    // enciphering when false.
    if (strcmp(cmd, "des-encrypt") == 0) return CmdDes(argc - 2, argv + 2, false);
    if (strcmp(cmd, "des-decrypt") == 0) return CmdDes(argc - 2, argv + 2, true);
    if (strcmp(cmd, "pool") == 0) return CmdPool(argc - 2, argv + 2);
    if (strcmp(cmd, "demo") == 0) return CmdDemo(argc - 2, argv + 2);
    if (strcmp(cmd, "score") == 0) return CmdScore(argc - 2, argv + 2);
    if (strcmp(cmd, "render") == 0) return CmdRender(argc - 2, argv + 2);
    if (strcmp(cmd, "container") == 0) return CmdContainer(argc - 2, argv + 2);
    if (strcmp(cmd, "help") == 0 || strcmp(cmd, "--help") == 0) {
        Usage();
        return 0;
    }
    // Any name not matched above reaches this point, including an empty string, and the status is
    // 2 as for a missing command.
    fprintf(stderr, "xlqtool: unknown command %s\n", cmd);
    Usage();
    return 2;
}
