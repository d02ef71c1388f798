// What `lumavesta --help` and `--version` print; the man page is made from the
// same output at build time.
#pragma once

namespace lv::app {

// Holds the two texts as compile-time strings, which main() writes to standard output before it
// starts curl or loads the window module, so neither option needs a display. Each text brings its
// own final line break, because fputs adds none. The version text is joined by the compiler from
// adjacent literals, so LUMAVESTA_VERSION has to be defined as a quoted string: "1.2.3" gives
// "lumavesta 1.2.3".
inline constexpr const char* kVersionText = "lumavesta " LUMAVESTA_VERSION "\n";

// The compiler joins these pieces with nothing in between, so each line carries its own \n. main()
// prints the text only when --help or -h is the sole argument; "lumavesta serve --help" goes to
// run_serve instead. main() compares the command names by itself, so a command added or renamed
// there has to be changed here too.
inline constexpr const char* kHelpText =
    "Usage: lumavesta [--help | --version]\n"
    "  or:  lumavesta serve [--port N] [--open]\n"
    "  or:  lumavesta invoke NAME [ARGS_JSON | -]\n"
    "\n"
    "AI-assisted creation of images and texts through your own model service.\n"
    "\n"
    "Without a command, lumavesta opens its window (a second launch brings the first\n"
    "one's window to the front). The window needs a display: without one, use serve.\n"
    "\n"
    "Commands:\n"
    "  serve          serve the same page to a browser on 127.0.0.1 and print its URL\n"
    "                 with a one-time token; --port N listens on port N, --open opens\n"
    "                 the URL in the desktop's browser\n"
    "  invoke         run one command headless: channel messages as JSON lines, then\n"
    "                 the reply (exit 0) or the error text (exit 1); \"-\" reads the\n"
    "                 arguments from standard input (up to 96 MiB)\n"
    "\n"
    "Options:\n"
    "  --help         print this help and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Environment:\n"
    "  LUMAVESTA_DATA_DIR=DIR          keep all data in DIR instead of\n"
    "                                  ~/.local/share/com.lumavesta.desktop\n"
    "  LUMAVESTA_CREDENTIALS=KIND      file: keep keys in a mode-0600 file in the\n"
    "                                  data directory (for a desktop without a\n"
    "                                  Secret Service); memory: in the process\n"
    "                                  alone; unset: in the Secret Service\n"
    "  LUMAVESTA_SERVICE_URL=URL       the product service's base URL instead of\n"
    "                                  the built-in one (empty: local mode)\n"
    "  LUMAVESTA_TRACE_BRIDGE=1        note every bridge call on standard error\n"
    "                                  (names only); show the window's console\n"
    "  LUMAVESTA_CONNECT_TO=MAP        for tests: send requests for one address to\n"
    "                                  another, as curl's --connect-to; MAP is\n"
    "                                  host:port:addr:port[,...]\n"
    "  LUMAVESTA_EXTRA_CA=FILE         for tests: trust the root certificates in\n"
    "                                  FILE (PEM) as well\n"
    "  LUMAVESTA_MACHINE_ID_FILE=FILE  for tests: read the machine id from FILE,\n"
    "                                  not /etc/machine-id\n";

}  // namespace lv::app
