// Integer and float conversions between BGR and HSV triples.
#include "fuse/fusion/Hsv.h"

#include <cmath>

namespace {

inline int32_t Max3(int32_t a, int32_t b, int32_t c) { return a > b ? (a > c ? a : c) : (b > c ? b : c); }
inline int32_t Min3(int32_t a, int32_t b, int32_t c) { return a < b ? (a < c ? a : c) : (b < c ? b : c); }
inline int32_t Clamp255(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
// Keeps the low 16 bits of v read as a signed number, going through the unsigned types; e.g. 40000
// gives -25536 and -1 stays -1.
inline int16_t Low16(int32_t v) { return (int16_t)(uint16_t)(uint32_t)v; }

// Channels after the dark handling of RGBToHSVShort; returns the value output.
int32_t ShortDarkHandling(const int16_t bgr[3], int32_t c[3], int32_t limit) {
    c[0] = bgr[0];
    c[1] = bgr[1];
    c[2] = bgr[2];
    // A non-negative limit only clears negative channels, and the value output is then the largest
    // cleared channel.
    if (limit >= 0) {
        for (int i = 0; i < 3; ++i)
            if (c[i] < 0) c[i] = 0;
        return Max3(c[0], c[1], c[2]);
    }
    int32_t V = Max3(c[0], c[1], c[2]);
    // All three channels move up by the same d, so their differences and the hue are kept while
    // the largest reaches the limit; e.g. limit -20 with channels (-50, -30, -40): d = 10 gives
    // (-40, -20, -30) and V = -20.
    if (V < limit) {
        const int32_t d = limit - V;
        for (int i = 0; i < 3; ++i) c[i] = Low16(c[i] + d);
        V = limit;
    }
    // The value output is fixed here, before the halfway lift below, which changes only the
    // channels used for hue and saturation.
    const int32_t value = V;
    const int32_t L = -limit;
    // L = -limit is positive, and each channel under it moves half its gap towards it (the gap is
    // positive, so the shift halves or rounds down); e.g. limit -20: a channel of -40 becomes -40
    // + (60 >> 1) = -10.
    if (Min3(c[0], c[1], c[2]) < L)
        for (int i = 0; i < 3; ++i)
            if (c[i] < L) c[i] = Low16(c[i] + ((L - c[i]) >> 1));
    return value;
}

// Quarter-degree hue of channels with largest V and difference d > 0.
int32_t QuarterHue(const int32_t c[3], int32_t V, int32_t d) {
    // The channel difference over d lies in -1..1, giving up to one sextant (240) either side of
    // the red, green or blue centre at 0, 480, 960; ties go to red, then green. E.g. (b 0, g 100,
    // r 200), V 200, d 200: h = 100 * 240 / 200 = 120. A red hue with b > g comes out negative and
    // the loops wrap it, e.g. -120 becomes 1320.
    int32_t h;
    if (V == c[2])
        h = ((c[1] - c[0]) * 240) / d;
    else if (V == c[1])
        h = ((c[0] - c[2]) * 240) / d + 480;
    else
        h = ((c[2] - c[1]) * 240) / d + 960;
    while (h < 0) h += 1440;
    while (h >= 1440) h -= 1440;
    return h;
}

// Byte scale with 43 a sextant; the red case may be negative and the blue case is offset by -85,
// both brought into 0..255 by the callers' uint8_t cast, which reduces modulo 256 (-85 becomes
// 171).
int32_t ByteHue(int32_t b, int32_t g, int32_t r, int32_t V, int32_t d) {
    if (V == r) return ((g - b) * 43) / d;
    if (V == g) return ((b - r) * 43) / d + 85;
    return ((r - g) * 43) / d - 85;
}

// Sector table: the blue, green, red channels from the largest channel vmax and p, q, t for
// sector k (any other sector: the last row).
template <typename T>
void SectorChannels(int k, T vmax, T p, T q, T t, T* b, T* g, T* r) {
    switch (k) {
        case 0: *r = vmax; *g = t; *b = p; break;
        case 1: *r = q; *g = vmax; *b = p; break;
        case 2: *r = p; *g = vmax; *b = t; break;
        case 3: *r = p; *g = q; *b = vmax; break;
        case 4: *r = t; *g = p; *b = vmax; break;
        // Sector 5 and every k outside 0..4 share this row.
        default: *r = vmax; *g = p; *b = q; break;
    }
}

// Each T channel is narrowed to a byte after the table; the int32_t caller has already limited
// every value to 0..255.
template <typename T>
void Sectors(uint8_t bgr[3], int k, T vmax, T p, T q, T t) {
    T r, g, b;
    SectorChannels(k, vmax, p, q, t, &b, &g, &r);
    bgr[0] = (uint8_t)b;
    bgr[1] = (uint8_t)g;
    bgr[2] = (uint8_t)r;
}

void QuarterToRGB(uint8_t bgr[3], int32_t H, int32_t S, int32_t V) {
    const int32_t Vc = Clamp255(V);
    // A grey pixel takes the limited value on all three channels.
    if (S == 0) {
        bgr[0] = bgr[1] = bgr[2] = (uint8_t)Vc;
        return;
    }
    // k is the sextant, r the position within it (0..239 for hues in 0..1439) and f = 5r is set
    // against the 1200 divisor below; e.g. H 300: k 1, r 60, f 300.
    const int32_t k = H / 240;
    const int32_t r = H - 240 * k;
    const int32_t f = 5 * r;
    // The unlimited V and a >> 10 shift (division by 1024) are used here; e.g. V 255, S 510: p =
    // 255 * 510 >> 10 = 127.
    const int32_t p = Clamp255((V * (1020 - S)) >> 10);
    // With V 255, S 510, f 300: q = 255 * (1020 - 127) >> 10 = 222, and below t = 255 * (1020 -
    // 382) >> 10 = 158.
    const int32_t q = Clamp255((V * (1020 - (S * f) / 1200)) >> 10);
    const int32_t t = Clamp255((V * (1020 - (S * (1200 - f)) / 1200)) >> 10);
    // Division truncates toward zero, so H -100 gives k 0 and H 1500 gives k 6; hues outside
    // 0..1439 use sector 5 instead.
    const int sector = (H < 0 || H >= 1440) ? 5 : (int)k;
    Sectors<int32_t>(bgr, sector, Vc, p, q, t);
}

// Integer part of a float as the low 8 bits of an unsigned number (no undefined conversions).
inline uint8_t LowByteOf(float x) {
    // Any x at or below -1, and NaN, give 0, keeping the conversion below defined.
    if (!(x > -1.0f) || x != x) return 0;
    // Values too large for uint32_t give 255; in between the truncated integer is reduced modulo
    // 256, e.g. 300.7 gives 44.
    if (x >= 4294967296.0f) return 255;
    return (uint8_t)(uint32_t)x;
}
inline uint32_t UIntOf(float x) {
    if (!(x > -1.0f)) return 0;
    if (x >= 4294967296.0f) return 0xFFFFFFFFu;
    return (uint32_t)x;
}

}  // namespace

void RGBToHSVShort(const int16_t bgr[3], int32_t hs[2], int16_t* v, int32_t limit) {
    int32_t c[3];
    *v = Low16(ShortDarkHandling(bgr, c, limit));
    // V and m are taken again from the handled channels, which after the halfway lift can differ
    // from the value output.
    const int32_t V = Max3(c[0], c[1], c[2]), m = Min3(c[0], c[1], c[2]);
    hs[0] = hs[1] = 0;
    // A zero maximum leaves hue and saturation 0 and keeps the division below from dividing by
    // zero.
    if (V == 0) return;
    // E.g. V 200, m 50: S = 150 * 1020 / 200 = 765. A negative smallest channel can push it past
    // 1020 (V 100, m -20 gives 1224), hence the cap.
    int32_t S = ((V - m) * 1020) / V;
    if (S > 1020) S = 1020;
    hs[1] = S;
    if (S == 0) return;
    hs[0] = QuarterHue(c, V, V - m);
}

void RGBToHSVShortLevel(const int16_t bgr[3], int16_t hs[2], int16_t* v, int32_t lowLevel) {
    int32_t c[3];
    *v = Low16(ShortDarkHandling(bgr, c, lowLevel));
    const int32_t V = Max3(c[0], c[1], c[2]), m = Min3(c[0], c[1], c[2]);
    hs[0] = hs[1] = 0;
    if (V == 0) return;
    int16_t S = Low16(((V - m) * 1020) / V);
    if (S > 1020) S = 1020;
    hs[1] = S;
    if (S == 0) return;
    hs[0] = Low16(QuarterHue(c, V, V - m));
}

void RGBToHSVShortByteLevel(const int16_t bgr[3], uint8_t hs[2], int16_t* v, int32_t L) {
    int32_t b = bgr[0], g = bgr[1], r = bgr[2];
    int32_t V, m;
    if (L >= 0) {
        if (b < 0) b = 0;
        if (g < 0) g = 0;
        if (r < 0) r = 0;
        V = Max3(b, g, r);
        m = Min3(b, g, r);
        *v = Low16(V);
    } else {
        V = Max3(b, g, r);
        m = Min3(b, g, r);
        // Here the shift is driven by the smallest channel: all move up by L - m so the smallest
        // equals L; e.g. L -16 with (b -40, g 10, r 30): d 24 gives (-16, 34, 54) and V 54.
        if (m < L) {
            const int32_t d = L - m;
            b = Low16(b + d);
            g = Low16(g + d);
            r = Low16(r + d);
            V = Low16(V + d);
            m = L;
        }
        *v = Low16(V);
        // A second lift by a quarter of the gap up to -3L, not reflected in the value output; with
        // L -16 and m -16: k = (48 + 16) >> 2 = 16, giving (0, 50, 70) and m 0.
        if (m < -3 * L) {
            const int32_t k = Low16((-3 * L - m) >> 2);
            b = Low16(b + k);
            g = Low16(g + k);
            r = Low16(r + k);
            V = Low16(V + k);
            m = Low16(m + k);
        }
    }
    hs[0] = hs[1] = 0;
    if (V == 0) return;
    const int32_t d = V - m;
    hs[1] = (uint8_t)((d * 255) / V);
    if (hs[1] == 0 || d == 0) return;
    hs[0] = (uint8_t)ByteHue(b, g, r, V, d);
}

void RGBToHSVByte(const uint8_t bgr[3], uint8_t hsv[3]) {
    const int32_t b = bgr[0], g = bgr[1], r = bgr[2];
    const int32_t V = Max3(b, g, r), m = Min3(b, g, r);
    hsv[2] = (uint8_t)V;
    hsv[0] = hsv[1] = 0;
    if (V == 0) return;
    // E.g. (b 0, g 100, r 200): saturation 200 * 255 / 200 = 255, and ByteHue gives 100 * 43 / 200
    // = 21.
    hsv[1] = (uint8_t)(((V - m) * 255) / V);
    if (hsv[1] == 0) return;
    hsv[0] = (uint8_t)ByteHue(b, g, r, V, V - m);
}

void HSVToRGBByte(uint8_t bgr[3], const int32_t hs[2], int16_t v) { QuarterToRGB(bgr, hs[0], hs[1], v); }

void HSVShortToRGBByte(uint8_t bgr[3], const int16_t hs[2], int16_t v) { QuarterToRGB(bgr, hs[0], hs[1], v); }

void HSVByteToRGBByte(uint8_t bgr[3], uint8_t h, uint8_t s, uint8_t v) {
    const int32_t H = h, S = s, V = v;
    if (S == 0) {
        bgr[0] = bgr[1] = bgr[2] = v;
        return;
    }
    // k is the sextant (0..5 for a byte hue), r 0..42 inside it and f = 6r reaches 252 against the
    // 256 of the shifts; e.g. h 100: k 2, r 14, f 84.
    const int32_t k = H / 43, r = H - 43 * k, f = 6 * r;
    // With V 255, S 128, f 84: p = 255 * 127 >> 8 = 126, q = 255 * (255 - 42) >> 8 = 212, t = 255
    // * (255 - 85) >> 8 = 169.
    const int32_t p = (V * (255 - S)) >> 8;
    const int32_t q = (V * (255 - ((f * S) >> 8))) >> 8;
    const int32_t t = (V * (255 - ((S * (255 - f)) >> 8))) >> 8;
    Sectors<uint8_t>(bgr, (int)k, (uint8_t)V, (uint8_t)p, (uint8_t)q, (uint8_t)t);
}

void HSVByteTripleToRGBByte(uint8_t bgr[3], const uint8_t hsv[3]) { HSVByteToRGBByte(bgr, hsv[0], hsv[1], hsv[2]); }

void HSVFloatToRGBByte(uint8_t bgr[3], const float hsv[3]) {
    const float H = hsv[0], S = hsv[1], V = hsv[2];
    if (S == 0.0f) {
        bgr[0] = bgr[1] = bgr[2] = LowByteOf(V);
        return;
    }
    // The sextant is truncated into a byte; an index above 5 takes SectorChannels' last row.
    const uint8_t k = LowByteOf(H / 43.0f);
    const float r = H - 43.0f * (float)k;
    const float f = 6.0f * r;
    // UIntOf turns negative products into 0; p is truncated, while q and t add 0.5 before
    // truncation.
    const uint8_t p = (uint8_t)(UIntOf(V * (255.0f - S)) >> 8);
    const uint8_t q = (uint8_t)(UIntOf(V * (255.0f - S * f / 256.0f) + 0.5f) >> 8);
    const uint8_t t = (uint8_t)(UIntOf(V * (255.0f - S * (255.0f - f) / 256.0f) + 0.5f) >> 8);
    Sectors<uint8_t>(bgr, k, LowByteOf(V), p, q, t);
}

void RGBToHSVFloat(const int32_t bgr[3], float hsv[3]) {
    const float b = (float)bgr[0] / 255.0f, g = (float)bgr[1] / 255.0f, r = (float)bgr[2] / 255.0f;
    const float V = std::fmax(b, std::fmax(g, r)), m = std::fmin(b, std::fmin(g, r));
    hsv[2] = V;
    hsv[0] = hsv[1] = 0.0f;
    if (V == 0.0f) return;
    hsv[1] = (V - m) / V;
    if (V == m) return;
    const float d = V - m;
    float h;
    // A red hue with b > g would be negative and is moved up by six sextants; e.g. r 1, g 0, b
    // 0.5: d 1, h = -0.5 + 6 = 5.5, i.e. 330 degrees.
    if (V == r)
        h = (g - b) / d + (b > g ? 6.0f : 0.0f);
    else if (V == g)
        h = (b - r) / d + 2.0f;
    else
        h = (r - g) / d + 4.0f;
    hsv[0] = 60.0f * h;
}

void HSVFloatToRGBInt(int32_t bgr[3], const float hsv[3]) {
    float H = hsv[0];
    const float S = hsv[1], V = hsv[2];
    if (S == 0.0f) {
        bgr[0] = bgr[1] = bgr[2] = (int32_t)(V * 255.0f);
        return;
    }
    // Any hue, including 720 and above or below 0, wraps onto the circle.
    if (!(H >= 0.0f && H < 360.0f)) {
        H = std::fmod(H, 360.0f);
        if (H < 0.0f) H += 360.0f;
        // fmod gives NaN for a NaN or infinite hue, and adding 360 to a tiny negative remainder
        // can round to 360.0f; both fail the range test and become 0.
        if (!(H >= 0.0f && H < 360.0f)) H = 0.0f;
    }
    const float h = H / 60.0f;
    int i = (int)h;
    // Caps the sextant at 5 should H / 60 round up to 6.
    if (i > 5) i = 5;
    const float f = h - (float)i;
    const float p = V * (1.0f - S), q = V * (1.0f - S * f), t = V * (1.0f - S * (1.0f - f));
    float r, g, b;
    SectorChannels(i, V, p, q, t, &b, &g, &r);
    // Channels are truncated, neither rounded nor limited.
    bgr[0] = (int32_t)(b * 255.0f);
    bgr[1] = (int32_t)(g * 255.0f);
    bgr[2] = (int32_t)(r * 255.0f);
}
