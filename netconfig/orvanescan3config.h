// SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
// Copyright (C) 2026 The libsane-pelora1 developers
// Command line and dispatch of orvanescan3config.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Diagnosis level: 0 for "-d", 3 for "-D3".
extern int32_t d_level;

// The command selector formed from the first argument (0 without one): the
// first character is the high byte, the second the low byte; a third
// character shifts the value left by 8 bits and becomes the low byte.
uint32_t command_selector(const char* arg);

// Prints the usage text.
void display_usage();

// The first argument (args[1] onwards) that begins with `key`, or null.
const char* find_arg(char** args, int count, const char* key);

// Takes the value of `key` from the first argument (args[1] onwards) that
// begins with it: the text after the key up to the end or a tab, cut to
// size - 1 characters. `out` is left as it was when no argument begins with
// the key.
void get_1_element_from_arg(char** args, int count, const char* key, char* out, size_t size);

// Letters, digits, "-" and "_" only, and not empty.
bool check_friendly_name(const char* name);

// Dotted decimal IPv4 address of four groups 0 to 255, none written with a
// leading zero (the C library would read "010" as octal).
bool check_ipaddress_is_valid(const char* text);

// Longest node name that the backend keeps of an address.
constexpr size_t kNodeNameMax = 31;
// A node name the backend can use, at most kNodeNameMax characters: letters,
// digits, "-", "_" and ".", or an IPv6 literal (as inet_pton reads one).
bool check_node_name(std::string_view node);
bool is_ipv6_literal(std::string_view text);

// Longest model a registration takes (as typed, then quoted: 63).
constexpr size_t kModelMax = 61;
// Longest SANE device name that the backend can store and open.
constexpr size_t kSaneNameMax = 63;
// A model the backend matches: 1 to kModelMax characters, not all blanks,
// each a letter, a digit, a blank, one of * ( ) _ # % $ > ? or one of
// + - . / : ; < (the comma, which the file's reader widens, excluded).
bool check_model_name(std::string_view model);

// A model value that the network device file can hold inside its double
// quotes: no double quote, comma, tab, carriage return or line feed.
bool check_model_value(std::string_view model);

// Runs the command that `args` selects (args[0] is the program's name).
// Gives the program's exit status (ToolStatus, report.h).
int tool_main(int count, char** args);
