// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The model catalogue when memory runs out: bugchk_malloc is wrapped
// (-Wl,--wrap) so that a test can make the next allocations fail.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "enumdev.h"
#include "modelenum.h"
#include "paths.h"

// The number of coming allocations that are to fail. Each failure counts it down, so at 0 the
// wrapper passes requests on again without being reset.
static int fail_mallocs = 0;
// With --wrap the linker sends undefined references to the function to the __wrap_ symbol and
// offers the original as __real_. The labels spell out the mangled C++ name, so they must change
// together with the function's parameter types.
void* real_malloc(size_t size, int line, const char* unit) __asm__("__real__Z13bugchk_mallocmiPKc");
void* wrap_malloc(size_t size, int line, const char* unit) __asm__("__wrap__Z13bugchk_mallocmiPKc");
void* wrap_malloc(size_t size, int line, const char* unit) {
  if (fail_mallocs > 0) {
    --fail_mallocs;
    return nullptr;
  }
  return real_malloc(size, line, unit);
}

namespace fs = std::filesystem;

namespace {

// The mark lies size bytes after the start of the list; memcpy reads it without needing an aligned
// address.
int32_t mark_at_size(const sd_list* list) {
  int32_t word;
  std::memcpy(&word, reinterpret_cast<const char*>(list) + list->size, sizeof word);
  return word;
}

constexpr const char kShort[] = "pelora1: out of memory reading the model catalogue: ";

TEST(CatalogueWithoutMemory, NoListAtAll) {
  fail_mallocs = 1;
  testing::internal::CaptureStderr();
  // The single failure hits the allocation of the list itself. The null list is then handed to the
  // other functions, which must accept it, return nothing found and leave it null.
  EXPECT_EQ(init_support_devices_list(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string(kShort) + "no model line read; scanners of the models left out are not offered\n");
  EXPECT_EQ(add_element(nullptr, "0x1,1,1,\"A\""), nullptr);
  sd_list* none = nullptr;
  EXPECT_EQ(scan_model_directory(&none), 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(is_supported_scanner("A", nullptr, -1), 0);
}

TEST(CatalogueWithoutMemory, AListThatCannotGrowStaysUsable) {
  sd_list* list = init_support_devices_list();
  list = add_element(list, "0x1,1,1,\"A\"");
  list = add_element(list, "0x2,1,1,\"B\"");
  sd_list* before = list;
  // Two lines have filled the capacity of 2, so each of the next two needs memory and uses up one
  // failure.
  fail_mallocs = 2;
  testing::internal::CaptureStderr();
  list = add_element(list, "0x3,1,1,\"C\"");  // dropped: no room, no memory
  list = add_element(list, "0x5,1,1,\"E\"");  // dropped too, said once
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string(kShort) +
                "model lines after the first ones left out; scanners of the models left out are not offered\n");
  // A failed growth must hand back the old list untouched, with count, capacity and end mark as
  // before.
  EXPECT_EQ(list, before);
  EXPECT_EQ(list->count, 2);
  EXPECT_EQ(list->capacity, 2);
  EXPECT_EQ(mark_at_size(list), SD_LIST_MARK);
  EXPECT_EQ(is_supported_scanner("A", list, 1), 1);
  EXPECT_EQ(is_supported_scanner("C", list, -1), 0);
  list = add_element(list, "0x4,1,1,\"D\"");  // memory is back
  EXPECT_EQ(list->count, 3);
  EXPECT_EQ(is_supported_scanner("D", list, 4), 1);
  delete_support_devices_list(list);
}

TEST(CatalogueWithoutMemory, NoScannerIsListedWithoutACatalogue) {
  fs::create_directories(fs::path(PATH_BACKEND_NETDEV).parent_path());
  fs::create_directories(PATH_BACKEND_MODEL_DIR);
  std::ofstream(std::string(PATH_BACKEND_MODEL_DIR) + "/m.ini") << "[Support Model]\n0x1,1,1,\"A\"\n";
  std::ofstream(PATH_BACKEND_NETDEV) << "DEVICE=n , \"A\" , Unknown , IP-ADDRESS=192.0.2.7 \n";
  // The first run has memory and finds the scanner, which proves that both files are good. The 0
  // after the second run therefore comes from the failed allocation, and also shows that the
  // earlier entry was cleared.
  initialize_available_scanners();
  EXPECT_EQ(get_available_scanner_num(), 1);
  fail_mallocs = 1;
  initialize_available_scanners();
  EXPECT_EQ(get_available_scanner_num(), 0);
  fs::remove(PATH_BACKEND_NETDEV);
  fs::remove_all(PATH_BACKEND_MODEL_DIR);
}

}  // namespace
