// A small SANE front end for the scanning tests: runs a list of commands
// against the backend's entry points in one process and prints one line per
// result, so that a test can run several jobs, handles and cancels in one
// process.
//
//   scan_driver DEVICE COMMAND...
//
// Commands (an "@1" suffix on the verb addresses the second handle):
//   open[:NAME]       open DEVICE, or NAME ("" = first device)
//   set:NAME=VALUE    set an option (string, integer, fixed or boolean)
//   start             sane_start            -> "start STATUS"
//   params            sane_get_parameters   -> "params FORMAT DEPTH PPL LINES BPL"
//   page:FILE         sane_read until a status other than GOOD, writing the
//                     data as PNM ("-" discards it) -> "page STATUS BYTES"
//   read:N            read in 32 KiB calls until N bytes or more came -> "read STATUS BYTES"
//   batch:PREFIX[:N]  like scanimage --batch: start, page to PREFIX%d.pnm, until
//                     start or a page fails, or N pages came (then STATUS is
//                     GOOD) -> "batch PAGES STATUS"
//   cancel            sane_cancel           -> "cancel"
//   close             sane_close            -> "close"
//   reinit            sane_exit, then sane_init with the stand-in profile
//                     named by PELORA_REINIT_PROFILE (if set) -> "reinit STATUS"
#include <sane/sane.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

SANE_Handle handles[2];
std::string device;

const char* status_name(SANE_Status st) {
  static const char* const names[] = {"GOOD",  "UNSUPPORTED", "CANCELLED", "DEVICE_BUSY",
                                      "INVAL", "EOF",         "JAMMED",    "NO_DOCS",
                                      "COVER_OPEN", "IO_ERROR", "NO_MEM",   "ACCESS_DENIED"};
  if (st >= 0 && st < 12) return names[st];
  return "UNKNOWN";
}

SANE_Status set_option(SANE_Handle h, const std::string& name, const std::string& value) {
  for (SANE_Int i = 1;; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
    if (!d) return SANE_STATUS_UNSUPPORTED;
    if (!d->name || name != d->name) continue;
    SANE_Int info = 0;
    if (d->type == SANE_TYPE_STRING) {
      std::vector<char> buf(size_t(d->size) + value.size() + 1, 0);
      std::memcpy(buf.data(), value.c_str(), value.size());
      return sane_control_option(h, i, SANE_ACTION_SET_VALUE, buf.data(), &info);
    }
    SANE_Word w = 0;
    if (d->type == SANE_TYPE_FIXED) {
      w = SANE_FIX(std::atof(value.c_str()));
    } else if (d->type == SANE_TYPE_BOOL) {
      w = (value == "yes" || value == "1" || value == "true") ? SANE_TRUE : SANE_FALSE;
    } else {
      w = std::atoi(value.c_str());
    }
    return sane_control_option(h, i, SANE_ACTION_SET_VALUE, &w, &info);
  }
}

// Reads until a status other than GOOD; returns it and the byte count.
SANE_Status read_page(SANE_Handle h, const std::string& file, long long* bytes) {
  SANE_Parameters p{};
  sane_get_parameters(h, &p);
  FILE* out = nullptr;
  if (file != "-") {
    out = std::fopen(file.c_str(), "wb");
    if (!out) return SANE_STATUS_INVAL;
    const char* magic = p.format == SANE_FRAME_RGB ? "P6" : (p.depth == 1 ? "P4" : "P5");
    if (p.depth == 1) {
      std::fprintf(out, "%s\n%d %d\n", magic, p.pixels_per_line, p.lines);
    } else {
      std::fprintf(out, "%s\n%d %d\n255\n", magic, p.pixels_per_line, p.lines);
    }
  }
  std::vector<SANE_Byte> buf(32768);
  *bytes = 0;
  SANE_Status st;
  for (;;) {
    SANE_Int len = 0;
    st = sane_read(h, buf.data(), SANE_Int(buf.size()), &len);
    if (st != SANE_STATUS_GOOD) break;
    *bytes += len;
    if (out) std::fwrite(buf.data(), 1, size_t(len), out);
  }
  if (out) std::fclose(out);
  return st;
}

int run(const std::string& cmd) {
  std::string verb = cmd, arg;
  const size_t colon = cmd.find(':');
  if (colon != std::string::npos) {
    verb = cmd.substr(0, colon);
    arg = cmd.substr(colon + 1);
  }
  int which = 0;
  if (verb.size() > 2 && verb.compare(verb.size() - 2, 2, "@1") == 0) {
    which = 1;
    verb.resize(verb.size() - 2);
  }
  SANE_Handle& h = handles[which];
  if (verb == "open") {
    const SANE_Status st = sane_open(arg.empty() ? device.c_str() : arg.c_str(), &h);
    std::printf("open %s\n", status_name(st));
  } else if (verb == "set") {
    const size_t eq = arg.find('=');
    const SANE_Status st = set_option(h, arg.substr(0, eq), eq == std::string::npos ? "" : arg.substr(eq + 1));
    std::printf("set %s\n", status_name(st));
  } else if (verb == "start") {
    std::printf("start %s\n", status_name(sane_start(h)));
  } else if (verb == "params") {
    SANE_Parameters p{};
    const SANE_Status st = sane_get_parameters(h, &p);
    std::printf("params %s %d %d %d %d %d\n", status_name(st), int(p.format), p.depth, p.pixels_per_line, p.lines,
                p.bytes_per_line);
  } else if (verb == "page") {
    long long bytes = 0;
    const SANE_Status st = read_page(h, arg.empty() ? "-" : arg, &bytes);
    std::printf("page %s %lld\n", status_name(st), bytes);
  } else if (verb == "read") {
    long long want = std::atoll(arg.c_str()), got = 0;
    std::vector<SANE_Byte> buf(32768);
    SANE_Status st = SANE_STATUS_GOOD;
    while (got < want) {
      SANE_Int len = 0;
      st = sane_read(h, buf.data(), SANE_Int(buf.size()), &len);
      if (st != SANE_STATUS_GOOD) break;
      got += len;
    }
    std::printf("read %s %lld\n", status_name(st), got);
  } else if (verb == "batch") {
    int pages = 0;
    int count = -1;
    const size_t colon2 = arg.find(':');
    if (colon2 != std::string::npos) {
      count = std::atoi(arg.c_str() + colon2 + 1);
      arg.resize(colon2);
    }
    SANE_Status st = SANE_STATUS_GOOD;
    while (pages != count) {
      st = sane_start(h);
      if (st != SANE_STATUS_GOOD) break;
      long long bytes = 0;
      const std::string file = arg + std::to_string(pages + 1) + ".pnm";
      st = read_page(h, file, &bytes);
      if (st != SANE_STATUS_EOF) {
        std::remove(file.c_str());
        break;
      }
      ++pages;
      st = SANE_STATUS_GOOD;
    }
    std::printf("batch %d %s\n", pages, status_name(st));
  } else if (verb == "cancel") {
    sane_cancel(h);
    std::printf("cancel\n");
  } else if (verb == "close") {
    sane_close(h);
    h = nullptr;
    std::printf("close\n");
  } else if (verb == "reinit") {
    sane_exit();
    handles[0] = handles[1] = nullptr;
    if (const char* profile = std::getenv("PELORA_REINIT_PROFILE")) setenv("QXSIM_PROFILE", profile, 1);
    SANE_Int version = 0;
    std::printf("reinit %s\n", status_name(sane_init(&version, nullptr)));
  } else {
    std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
    return 2;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_driver DEVICE COMMAND...\n");
    return 2;
  }
  device = argv[1];
  SANE_Int version = 0;
  const SANE_Status st = sane_init(&version, nullptr);
  std::printf("init %s\n", status_name(st));
  if (st != SANE_STATUS_GOOD) return 1;
  int rc = 0;
  for (int i = 2; i < argc && rc == 0; ++i) rc = run(argv[i]);
  sane_exit();
  std::printf("exit\n");
  return rc;
}
