// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The SANE device list and the opening of one scanner with its
// capabilities.
#include "device.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "bugchk.h"
#include "enumdev.h"
#include "ini.h"
#include "pelora1.h"
#include "qxsdkwrapper.h"
#include "scan.h"

static constexpr const char kUnit[] = "device";

namespace {

constexpr MenuEntry menu(const char* label, int32_t code) {
  MenuEntry e{};
  for (size_t i = 0; label[i] != 0 && i + 1 < sizeof e.label; ++i) e.label[i] = label[i];
  e.code = code;
  return e;
}

constexpr FeatureEntry feature(const char* label) {
  FeatureEntry f{};
  for (size_t i = 0; label[i] != 0 && i + 1 < sizeof f.label; ++i) f.label[i] = label[i];
  return f;
}

constexpr DevCap make_template() {
  DevCap d{};
  const int32_t dpi[NUM_RESOLUTIONS] = {100, 150, 200, 300, 400, 600, 800, 1200, 2400, 4800, 9600};
  const int32_t code[NUM_RESOLUTIONS] = {0, 1, 3, 5, 6, 7, 8, 9, 10, 11, 12};
  for (int i = 0; i < NUM_RESOLUTIONS; ++i) d.resolution[i] = {dpi[i], 0, code[i]};
  const char* sources[NUM_SOURCES] = {
      "FlatBed",
      "FlatBed(left aligned)",
      "FlatBed(right aligned)",
      "FlatBed(center aligned)",
      "Automatic Document Feeder(left aligned)",
      "Automatic Document Feeder(right aligned)",
      "Automatic Document Feeder(center aligned)",
      "Automatic Document Feeder(left aligned,Duplex)",
      "Automatic Document Feeder(right aligned,Duplex)",
      "Automatic Document Feeder(center aligned,Duplex)",
      "Card Slot",
      "Card Slot(Duplex)",
  };
  for (int i = 0; i < NUM_SOURCES; ++i) d.source[i] = menu(sources[i], i);
  d.mode[0] = menu("24bit Color", 5);
  d.mode[1] = menu("24bit Color[Fast]", 7);
  d.mode[2] = menu("Black & White", 0);
  d.mode[3] = menu("True Gray", 3);
  d.mode[4] = menu("Gray[Error Diffusion]", 1);
  d.featSizeDetect = feature("Paper size detection");
  d.featDeskew = feature("  Skew adjust");
  d.featGroundColor = feature("Ground Color adjust");
  d.featMultifeed = feature("Multi feed detect");
  const FeatureEntry blank = feature("  Blank page removal");
  std::memcpy(d.featBlankRemoval.label, blank.label, sizeof blank.label);
  d.curResolution = 3;
  d.curSource = 0;
  d.curMode = 5;
  d.sizeDetectLinked = 1;
  return d;
}

// The selection the scan-core library holds at present (shared by all
// handles, since the library selects one device at a time).
QxDeviceSelect last_selection = {};
bool last_selection_valid = false;

// Room for a formatted SANE name; longer than a storable name so that an
// over-long name is recognised (and refused) rather than cut.
constexpr size_t kNameRoom = 160;

struct DeviceTexts {
  char name[kNameRoom];
  const char* vendor;
  const char* model;
  const char* type;
};

// Where a USB scanner sits: its port number, or with `whole_path` its port
// path from the root port ("3.2": port 2 of the hub in root port 3).
void usb_place(const UsbLocation& loc, bool whole_path, char (&out)[32]) {
  if (!whole_path || loc.depth == 0) {
    std::snprintf(out, sizeof out, "%d", loc.port);
    return;
  }
  size_t n = 0;
  for (int i = 0; i < loc.depth && i < USB_PORT_PATH_MAX; ++i)
    n += static_cast<size_t>(std::snprintf(out + n, sizeof out - n, i == 0 ? "%u" : ".%u", loc.ports[i]));
}

// The SANE name and texts of one scanner by the naming scheme; `counter` is
// the running number of the scanner's connection type. A USB scanner is
// named by its whole port path with `whole_path`.
DeviceTexts device_texts(const AvailableScanner& s, int32_t name_type, int32_t counter, bool whole_path) {
  DeviceTexts t{};
  const bool usb = s.connection == 0;
  UsbLocation loc{};
  std::memcpy(&loc, s.location, sizeof loc);
  char place[32];
  usb_place(loc, whole_path, place);
  t.vendor = s.vendor;
  t.type = usb ? "USB scanner" : "NET scanner";
  switch (name_type) {
    case 1:
      t.model = s.model;
      if (usb)
        std::snprintf(t.name, sizeof t.name, "bus%d:%s", loc.bus, place);
      else
        std::snprintf(t.name, sizeof t.name, "net1:%d", counter);
      break;
    case 2:
      t.model = s.model;
      std::snprintf(t.name, sizeof t.name, usb ? "usb%02d:%.*s" : "net%02d:%.*s", counter,
                    static_cast<int>(sizeof s.name - 1), s.name);
      break;
    default:
      t.model = s.name;
      if (usb) {
        std::snprintf(t.name, sizeof t.name, "bus%d;dev%s", loc.bus, place);
      } else {
        std::snprintf(t.name, sizeof t.name, "net1;dev%d", counter);
        t.type = s.model;
      }
      break;
  }
  return t;
}

// Frees a TDevice and the texts it holds; a text whose copy could not be
// made is NULL and not handed to the checked free.
void free_tdevice(TDevice* d) {
  if (d == nullptr) return;
  for (const char* text : {d->sane.name, d->sane.vendor, d->sane.model, d->sane.type}) {
    if (text != nullptr) BUGCHK_FREE(const_cast<char*>(text));
  }
  BUGCHK_FREE(d);
}

// A TDevice holding copies of the texts; NULL when memory runs out.
TDevice* new_tdevice(int32_t index, const DeviceTexts& t) {
  auto* d = static_cast<TDevice*>(BUGCHK_CALLOC(1, sizeof(TDevice)));
  if (d == nullptr) return nullptr;
  d->index = index;
  d->sane.name = BUGCHK_STRDUP(t.name);
  d->sane.vendor = BUGCHK_STRDUP(t.vendor);
  d->sane.model = BUGCHK_STRDUP(t.model);
  d->sane.type = BUGCHK_STRDUP(t.type);
  if (!d->sane.name || !d->sane.vendor || !d->sane.model || !d->sane.type) {
    free_tdevice(d);
    return nullptr;
  }
  return d;
}

}  // namespace

const DevCap TEMPLATE_DEVCAP = make_template();
TDeviceBase devBase = {};
const SANE_Device** devlist = nullptr;

namespace {

// Frees the TDevice records and the array last handed out.
void free_device_list() {
  TDevice* d = devBase.first;
  while (d != nullptr) {
    TDevice* next = d->next;
    free_tdevice(d);
    d = next;
  }
  devBase.first = nullptr;
  devBase.count = 0;
  if (devlist != nullptr) {
    BUGCHK_FREE(devlist);
    devlist = nullptr;
  }
}

// The texts of every available scanner. Two USB scanners at the same port
// number of one bus (one of them behind a hub) would get one name in the
// schemes that name by port; each of them is then named by its whole port
// path, which stays the same as long as the scanners stay plugged where
// they are. A scanner whose name is unique keeps the scheme's name.
void name_all(int32_t name_type, int32_t n, DeviceTexts (&texts)[AVAILABLE_SCANNER_MAX]) {
  int32_t counter_at[AVAILABLE_SCANNER_MAX] = {};
  int32_t usb_counter = 0;
  for (int32_t i = 0; i < n; ++i) {
    const AvailableScanner* s = select_available_scanner(i);
    // A network scanner keeps the number that discovery gave it, so that
    // registering another one renames none of those before it.
    counter_at[i] = s->connection == 0 ? usb_counter++ : s->net_number;
    texts[i] = device_texts(*s, name_type, counter_at[i], false);
  }
  bool repeated[AVAILABLE_SCANNER_MAX] = {};
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = i + 1; j < n; ++j)
      if (std::strcmp(texts[i].name, texts[j].name) == 0) repeated[i] = repeated[j] = true;
  for (int32_t i = 0; i < n; ++i) {
    const AvailableScanner* s = select_available_scanner(i);
    if (repeated[i] && s->connection == 0) texts[i] = device_texts(*s, name_type, counter_at[i], true);
  }
}

}  // namespace

int build_tdevice_list(int32_t name_type) {
  free_device_list();
  TDevice** tail = &devBase.first;
  int32_t n = get_available_scanner_num();
  if (n > AVAILABLE_SCANNER_MAX) n = AVAILABLE_SCANNER_MAX;
  DeviceTexts texts[AVAILABLE_SCANNER_MAX];
  name_all(name_type, n, texts);
  for (int32_t i = 0; i < n; ++i) {
    const DeviceTexts& t = texts[i];
    set_registored_scanner_name(i, t.name);  // a name of 64 or more is refused
    TDevice* d = new_tdevice(i, t);
    if (d == nullptr) {
      ERROR_POINT();
      continue;
    }
    *tail = d;
    tail = &d->next;
    ++devBase.count;
  }
  return devBase.count;
}

int initializeTDevice() {
  LOG_LINE(3, "InitializeTDevice");
  const int32_t name_type = get_inifile_int("name_type", 0);
  initialize_available_scanners();
  build_tdevice_list(name_type);

  LOG_LINE(3, "qxsdkwrapper_Initialize();\n");
  const uint32_t result = qxsdkwrapper_Initialize(nullptr, 0);
  if (result != 0) {
    LOG_LINE(3, "qxsdkwrapper_Initialize() ERROR %x\n", result);
    // A failed start keeps nothing: a front end (the dll meta-backend) may
    // call sane_init again without sane_exit.
    free_device_list();
    available_scanner_list = {};
    return -1;
  }
  return 0;
}

int freeTDevice() {
  free_device_list();
  last_selection_valid = false;
  LOG_LINE(3, "qxsdkwrapper_UnInitialize();\n");
  qxsdkwrapper_UnInitialize();
  return 0;
}

SANE_Status my_get_devices(const SANE_Device*** device_list, SANE_Bool) {
  LOG_LINE(3, "<<< my_get_devices start >>> ");
  if (devlist != nullptr) {
    BUGCHK_FREE(devlist);
    devlist = nullptr;
  }
  auto* list = static_cast<const SANE_Device**>(BUGCHK_MALLOC((devBase.count + 1) * sizeof(SANE_Device*)));
  if (list == nullptr) {
    ERROR_POINT();
    return SANE_STATUS_NO_MEM;
  }
  int32_t i = 0;
  for (TDevice* d = devBase.first; d != nullptr && i < devBase.count; d = d->next) list[i++] = &d->sane;
  list[i] = nullptr;
  devlist = list;
  if (device_list != nullptr) *device_list = list;
  LOG_LINE(3, "<<< my_get_devices end >>> ");
  return SANE_STATUS_GOOD;
}

// ---------------------------------------------------------------------------
// Opening a scanner

int32_t unitmm(int32_t unit, int32_t value) {
  if (unit != 0) return value;
  // 32-bit product, wrapping as the device's firmware arithmetic does.
  const auto product = static_cast<int32_t>(static_cast<uint32_t>(value) * 254u);
  return product / 100;
}

namespace {

// Position of the available scanner that `device_name` names, or -1. An
// empty name stands for the first scanner that can be opened; a scanner
// whose SANE name could not be stored is never matched.
int32_t find_scanner(const char* device_name) {
  const int32_t n = get_available_scanner_num();
  for (int32_t i = 0; i < n; ++i) {
    const char* sane_name = get_registored_scanner_name(i);
    LOG_LINE(3, "compare  %s %s\n", device_name, sane_name);
    if (sane_name[0] == 0) continue;
    if (device_name[0] == 0 || std::strcmp(device_name, sane_name) == 0) return i;
  }
  return -1;
}

void fill_selection(const AvailableScanner& s, QxDeviceSelect* sel) {
  std::memset(sel, 0, sizeof *sel);
  if (s.connection != 0) {
    sel->connection_type = 2;
    sel->connection_kind = 3;
    std::snprintf(sel->name, sizeof sel->name, "%s", s.sane_name);
    char address[sizeof s.location + 1] = {};
    std::memcpy(address, s.location, sizeof s.location);
    std::snprintf(sel->address, sizeof sel->address, "%s", address);
    LOG_LINE(3, "qxsdkwrapper_SelectDevice [%s] %s\n", sel->name, sel->address);
  } else {
    UsbLocation loc{};
    std::memcpy(&loc, s.location, sizeof loc);
    sel->connection_type = 1;
    sel->connection_kind = 2;
    sel->usb_vendor_id = loc.vendor_id;
    sel->usb_product_id = loc.product_id;
    LOG_LINE(3, "qxsdkwrapper_SelectDevice [%s]\n", sel->name);
  }
}

// Selects `sel` in the scan-core library and remembers it as the library's
// present selection; the library's result.
uint32_t select_device(const QxDeviceSelect& sel) {
  const uint32_t result = qxsdkwrapper_SelectDevice(&sel);
  last_selection = sel;
  last_selection_valid = result == 0;
  return result;
}

void enable_code(MenuEntry* table, int count, int32_t code) {
  for (int i = 0; i < count; ++i)
    if (table[i].code == code) table[i].enabled = 1;
}

void map_sources(const DevCapV1& cap, DevCap* d) {
  const auto on = [d](int32_t code) { enable_code(d->source, NUM_SOURCES, code); };
  if (cap.srcFlatbed) on(0);
  if (cap.srcAdf) {
    if (cap.adfAlignment == 0) {
      on(4);
    } else if (cap.adfAlignment == 1) {
      on(4);
      on(6);
    } else {
      on(6);
    }
  }
  if (cap.srcDuplex) {
    on(4);
    on(7);
    if (cap.adfAlignment != 0) {
      on(6);
      on(9);
    }
  }
  if (cap.srcCardSlot) {
    on(10);
    if (cap.srcDuplex) on(11);
  }
}

void map_modes(const DevCapV1& cap, DevCap* d) {
  const auto on = [d](int32_t code) { enable_code(d->mode, NUM_MODES, code); };
  if (cap.modeBlackWhite) on(0);
  if (cap.modeGrayErrorDiffusion) on(1);
  if (cap.modeTrueGray) on(3);
  if (cap.modeColor24) on(7);
}

bool size_detect_offered(const DevCapV1& cap) {
  const uint32_t n = cap.paperSizeCount < 27 ? cap.paperSizeCount : 27;
  for (uint32_t i = 0; i < n; ++i)
    if (cap.paperSizes[i] == 0) return true;
  return false;
}

}  // namespace

void map_capabilities(const DevCapV1& cap, DevCap* d) {
  *d = TEMPLATE_DEVCAP;
  const int32_t unit = cap.maxSize.unit;
  d->sizeFlatbed = {unitmm(unit, cap.maxSize.pair[0][0]), unitmm(unit, cap.maxSize.pair[0][1])};
  d->sizeAdf = {unitmm(unit, cap.maxSize.pair[1][0]), unitmm(unit, cap.maxSize.pair[1][1])};
  d->sizeDuplex = {unitmm(unit, cap.maxSize.pair[2][0]), unitmm(unit, cap.maxSize.pair[2][1])};
  d->marginLeft = unitmm(cap.marginUnit, cap.margins[0]);
  d->marginRight = unitmm(cap.marginUnit, cap.margins[1]);
  d->marginTop = unitmm(cap.marginUnit, cap.margins[2]);
  d->marginBottom = unitmm(cap.marginUnit, cap.margins[3]);

  for (int32_t dpi : cap.resolutions) {
    for (ResolutionEntry& r : d->resolution) {
      if (r.dpi == dpi) {
        r.enabled = 1;
        break;
      }
    }
  }
  map_sources(cap, d);
  if (cap.deskew[0] == QX_CAP_SUPPORTED) d->featDeskew.enabled = 1;
  if (size_detect_offered(cap))
    d->featSizeDetect.enabled = 1;
  else
    d->sizeDetectLinked = 0;
  if (cap.multifeedDetect == QX_CAP_SUPPORTED) d->featMultifeed.enabled = 1;
  if (cap.blankRemovalCap == QX_CAP_SUPPORTED) {
    BlankRemovalFeature& b = d->featBlankRemoval;
    b.enabled = 1;
    const bool levels = cap.blankLevelCap == QX_CAP_SUPPORTED;
    b.levelDef = levels ? cap.blankLevelDef : -1;
    b.levelMin = levels ? cap.blankLevelMin : -1;
    b.levelMax = levels ? cap.blankLevelMax : -1;
  }
  if (cap.groundColor0 == QX_CAP_SUPPORTED || cap.groundColor1 == QX_CAP_SUPPORTED ||
      cap.groundColor2 == QX_CAP_SUPPORTED || cap.groundColor3 == QX_CAP_SUPPORTED)
    d->featGroundColor.enabled = 1;
  map_modes(cap, d);
  d->hasDuplex = cap.srcDuplex;
  d->hasAdf = cap.srcAdf;
  d->deviceCategory = cap.deviceCategory;
}

namespace {

// Holds the scan-core library for an opening handle, so that no job starts
// on another handle while the library is asked about this one's device.
struct LibraryClaim {
  My_Scanner* h;
  int claimed;
  explicit LibraryClaim(My_Scanner* handle) : h(handle), claimed(scan_claim_library(handle)) {}
  ~LibraryClaim() {
    if (claimed) scan_release_library(h);
  }
  LibraryClaim(const LibraryClaim&) = delete;
  LibraryClaim& operator=(const LibraryClaim&) = delete;
};

bool selected_now(const QxDeviceSelect& sel) {
  return last_selection_valid && std::memcmp(&last_selection, &sel, sizeof sel) == 0;
}

}  // namespace

SANE_Status open_my_scanner_function(My_Scanner* handle, const char* device_name) {
  if (device_name == nullptr) return SANE_STATUS_INVAL;
  const int32_t index = find_scanner(device_name);
  if (index < 0) return SANE_STATUS_INVAL;
  const AvailableScanner* s = select_available_scanner(index);
  LOG_LINE(3, "current scanner   %s \n", s->name);

  fill_selection(*s, &handle->selection);
  const LibraryClaim claim(handle);
  if (!claim.claimed) {
    // Another handle's job runs on the device selected last: selecting a
    // different one under it would move the job's remaining pages to that
    // device. The job's own device needs no new selection.
    if (!selected_now(handle->selection)) {
      LOG_LINE(3, "open: another handle's job is running (%s)\n", handle->selection.name);
      ERROR_POINT();
      return SANE_STATUS_DEVICE_BUSY;
    }
  } else {
    const uint32_t result = select_device(handle->selection);
    if (result != 0) {
      LOG_LINE(3, "qxsdkwrapper_SelectDevice ERROR %x (%s%s%s)\n", result, handle->selection.name,
               handle->selection.connection_type == 2 ? " at " : "", handle->selection.address);
      ERROR_POINT();
      return SANE_STATUS_IO_ERROR;  // the device fails, not the front end's name
    }
  }
  LOG_LINE(3, "qxsdkwrapper_CheckConnection();\n");
  const int connected = static_cast<uint8_t>(qxsdkwrapper_CheckConnection());
  if (connected != 1) {
    ERROR_POINT();
    if (handle->selection.connection_type == 2)
      LOG_LINE(3, "CheckConnection() [%d] ERROR: %s at %s not reachable\n", connected, handle->selection.name,
               handle->selection.address);
    else
      LOG_LINE(3, "CheckConnection() [%d] ERROR\n", connected);
    return SANE_STATUS_IO_ERROR;  // switched off or unreachable
  }
  return my_get_device_capabilities(handle);
}

int reselect_device_for_handle(My_Scanner* handle) {
  if (selected_now(handle->selection)) return 0;
  const uint32_t result = select_device(handle->selection);
  if (result != 0) {
    LOG_LINE(3, "qxsdkwrapper_SelectDevice ERROR %x (%s)\n", result, handle->selection.name);
    ERROR_POINT();
    return -1;
  }
  return 0;
}

SANE_Status my_get_device_capabilities(My_Scanner* handle) {
  LOG_LINE(3, "my_get_device_capabilities start \n");
  if (handle->devcap == nullptr) {
    ERROR_POINT();
    LOG_LINE(3, "my_get_device_capabilities ERROR devcap==NULL\n");
    return SANE_STATUS_NO_MEM;
  }
  LOG_LINE(3, "qxsdkwrapper_GetSelectedDevInfo start\n");
  QxDeviceInfo info{};
  uint32_t result = qxsdkwrapper_GetSelectedDevInfo(&info);
  if (result != 0) {
    ERROR_POINT();
    LOG_LINE(3, "qxsdkwrapper_GetSelectedDevInfo ERROR %x\n", result);
    return SANE_STATUS_IO_ERROR;
  }
  DevCapV1 cap;
  std::memset(&cap, 0xFE, sizeof cap);
  LOG_LINE(3, "qxsdkwrapper_QueryDeviceCapabilities start\n");
  result = qxsdkwrapper_QueryDeviceCapabilities(1, &cap);
  if (result != 0) {
    ERROR_POINT();
    LOG_LINE(3, "qxsdkwrapper_QueryDeviceCapabilities ERROR %x\n", result);
    return SANE_STATUS_IO_ERROR;
  }
  debug_print_DevCap_ver1(&cap);
  map_capabilities(cap, handle->devcap);
  return SANE_STATUS_GOOD;
}

int debug_print_DevCap_ver1(const DevCapV1* record) {
  LOG_LINE(3, "pDevCapV1->deskew           = %d\n", record->deskew[0]);
  LOG_LINE(3, "pDevCapV1->autoCrop         = %d\n", record->autoCrop);
  LOG_LINE(3, "pDevCapV1->multifeedDetect  = %d\n", record->multifeedDetect);
  LOG_LINE(3, "pDevCapV1->blankRemoval.cap = %d\n", record->blankRemovalCap);
  LOG_LINE(3, "  blankLevel.cap = %d\n", record->blankLevelCap);
  LOG_LINE(3, "  blankLevel.levelDef = %d\n", record->blankLevelDef);
  LOG_LINE(3, "  blankLevel.levelMin = %d\n", record->blankLevelMin);
  LOG_LINE(3, "  blankLevel.levelmax = %d\n", record->blankLevelMax);
  return 0;
}
