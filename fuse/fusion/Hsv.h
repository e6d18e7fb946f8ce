// Integer and float conversions between blue-green-red triples (element 0 blue, 1 green, 2 red)
// and hue-saturation-value triples.
//
// Scales: quarter degrees 0..1439 (240 a sextant: red 0, yellow 240, green 480, cyan 720, blue 960,
// magenta 1200) with saturation 0..1020; byte hue (43 a sextant, red 0, green 85, blue 171, taken
// modulo 256) with saturation 0..255; float degrees 0..360 with saturation and value 0..1.
// Divisions truncate toward zero and right shifts floor. Value is always the largest channel.
#pragma once

#include <cstdint>

// 16-bit triple to quarter-degree hue and 0..1020 saturation (hs[0] hue, hs[1] saturation).
// limit >= 0: negative channels count as 0. limit < 0: a pixel whose largest channel lies below
// the limit is raised to it (the value output is then the limit) and channels below -limit are
// lifted halfway towards -limit before hue and saturation are taken.
void RGBToHSVShort(const int16_t bgr[3], int32_t hs[2], int16_t* v, int32_t limit);
// The same with the low level as limit; hue and saturation stored as 16-bit numbers.
void RGBToHSVShortLevel(const int16_t bgr[3], int16_t hs[2], int16_t* v, int32_t lowLevel);
// Byte hue and 0..255 saturation with the dark lift of the low level.
void RGBToHSVShortByteLevel(const int16_t bgr[3], uint8_t hs[2], int16_t* v, int32_t lowLevel);
// Byte triple to byte hue, saturation, value.
void RGBToHSVByte(const uint8_t bgr[3], uint8_t hsv[3]);
// Quarter-degree hue and 0..1020 saturation back to bytes; the value is limited to 0..255, the
// other channels use the unlimited value and a 1024 divisor. A hue outside 0..1439 takes the
// last sector.
void HSVToRGBByte(uint8_t bgr[3], const int32_t hs[2], int16_t v);
void HSVShortToRGBByte(uint8_t bgr[3], const int16_t hs[2], int16_t v);
// Byte hue and saturation back to bytes.
void HSVByteToRGBByte(uint8_t bgr[3], uint8_t h, uint8_t s, uint8_t v);
void HSVByteTripleToRGBByte(uint8_t bgr[3], const uint8_t hsv[3]);
// Float hue on the byte-hue scale (43 a sextant), saturation and value on 0..255.
void HSVFloatToRGBByte(uint8_t bgr[3], const float hsv[3]);
// Channels 0..255 to hue in degrees [0, 360), saturation and value in 0..1 (hsv[0] hue).
void RGBToHSVFloat(const int32_t bgr[3], float hsv[3]);
// Back to channels 0..255 (integer parts); the hue is wrapped into [0, 360) first.
void HSVFloatToRGBInt(int32_t bgr[3], const float hsv[3]);
