// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// The configuration tool's model catalogue, read from model files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One model line of a model file as the tool reads it.
struct ModelRecord {
  std::string model;          // field 4, blanks removed, quotes kept; at most 127 characters
  uint32_t product = 0;       // field 1
  uint32_t vendor = 0;        // field 1, two-number form only
  int32_t type = 0;           // field 2, modulo 100
  int32_t type2 = 0;          // field 3
  int32_t re = -1;            // field 5
  int32_t we = -1;            // field 6
  std::string cm1, cm2, cm3;  // fields 7 to 9; at most 63, 63 and 67 characters
};

// The model list, in reading order.
extern std::vector<ModelRecord> root_adv_model;

// Loads the list from the model directory and the extra model file: -1
// without doing anything when it holds records already, 0 otherwise.
int scan_model_directory();
// Reads one model file and appends its model lines: the number of model
// lines parsed, 0 when the file cannot be opened.
int get_model_structure(const char* path);
// Parses one model line into a new record at the end of the list: 0, or -1
// when no memory is left.
int parse_and_add_model_info(std::string_view line);
// Removes blanks, tabs, carriage returns, line feeds and form feeds.
void reform_line(std::string& text);
// Removes tabs, carriage returns, line feeds and form feeds (blanks stay).
void reform_line2(std::string& text);
// 1 when a record's model name equals `model`, blanks ignored; 0 otherwise.
int check_model_name_available(const char* model);
// The identifiers of the first record whose name matches as above: 1, or 0
// (nothing stored) when none matches.
int get_ids_with_modelname(const char* model, uint32_t* vendor_out, uint32_t* product_out);
// Empties the list.
void free_inifile_tree();
// Prints one line per record.
void debug_disp_model_info();
