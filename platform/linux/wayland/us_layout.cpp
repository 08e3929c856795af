// platform/linux/wayland/us_layout.cpp -- printable ASCII on the US layout's keys.
#include "platform/linux/wayland/us_layout.h"

#include <linux/input-event-codes.h>

namespace platform::wayland {
namespace {

// Each key with the character it types, and the one it types with Shift.
struct us_entry {
  uint32_t evdev;
  char plain;
  char shifted;
};
constexpr us_entry us_keys[] = {
    {KEY_GRAVE, '`', '~'},     {KEY_1, '1', '!'},         {KEY_2, '2', '@'},          {KEY_3, '3', '#'},
    {KEY_4, '4', '$'},         {KEY_5, '5', '%'},         {KEY_6, '6', '^'},          {KEY_7, '7', '&'},
    {KEY_8, '8', '*'},         {KEY_9, '9', '('},         {KEY_0, '0', ')'},          {KEY_MINUS, '-', '_'},
    {KEY_EQUAL, '=', '+'},     {KEY_Q, 'q', 'Q'},         {KEY_W, 'w', 'W'},          {KEY_E, 'e', 'E'},
    {KEY_R, 'r', 'R'},         {KEY_T, 't', 'T'},         {KEY_Y, 'y', 'Y'},          {KEY_U, 'u', 'U'},
    {KEY_I, 'i', 'I'},         {KEY_O, 'o', 'O'},         {KEY_P, 'p', 'P'},          {KEY_LEFTBRACE, '[', '{'},
    {KEY_RIGHTBRACE, ']', '}'}, {KEY_BACKSLASH, '\\', '|'}, {KEY_A, 'a', 'A'},        {KEY_S, 's', 'S'},
    {KEY_D, 'd', 'D'},         {KEY_F, 'f', 'F'},         {KEY_G, 'g', 'G'},          {KEY_H, 'h', 'H'},
    {KEY_J, 'j', 'J'},         {KEY_K, 'k', 'K'},         {KEY_L, 'l', 'L'},          {KEY_SEMICOLON, ';', ':'},
    {KEY_APOSTROPHE, '\'', '"'}, {KEY_Z, 'z', 'Z'},       {KEY_X, 'x', 'X'},          {KEY_C, 'c', 'C'},
    {KEY_V, 'v', 'V'},         {KEY_B, 'b', 'B'},         {KEY_N, 'n', 'N'},          {KEY_M, 'm', 'M'},
    {KEY_COMMA, ',', '<'},     {KEY_DOT, '.', '>'},       {KEY_SLASH, '/', '?'},      {KEY_SPACE, ' ', ' '},
};

}  // namespace

us_key us_layout_key(uint32_t code_point) {
  us_key k;
  if (code_point < 0x20 || code_point > 0x7e) return k;
  for (const us_entry& e : us_keys) {
    if (static_cast<uint32_t>(static_cast<unsigned char>(e.plain)) == code_point) {
      k.evdev = e.evdev;
      return k;
    }
    if (static_cast<uint32_t>(static_cast<unsigned char>(e.shifted)) == code_point) {
      k.evdev = e.evdev;
      k.shift = true;
      return k;
    }
  }
  return k;
}

}  // namespace platform::wayland
