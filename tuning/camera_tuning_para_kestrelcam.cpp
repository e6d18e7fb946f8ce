// Load-time composition of the kestrelcam tuning structures.
//
// Seven structures (data types 0, 1, 3, 4, 5, 11 and 13) live in zero-initialised
// storage and are filled here, once, by this unit's static initialiser, before the
// loader hands the library to the HAL. Every byte is a constant, a copy of a constant
// table or block, or a zero; nothing is computed, allocated, opened or logged. Ranges
// that stay zero are not cleared again: the storage starts zeroed and is composed once.
#include <stdint.h>
#include <string.h>

#include "kestrelcam_tables.h"
#include "tuning/GeneratedData.h"
#include "tuning/TuningStructures.h"

namespace kestrelcam {

// Offsets in these arrays are byte offsets, and every writer below stores bytes one at a time, so
// fields need no alignment of their own; alignas only fixes the start of each array.
alignas(16) uint8_t gIspParams[kIspParamsSize];
alignas(16) uint8_t gAeAwbParams[kAeAwbParamsSize];
alignas(16) uint8_t gAfParams[kAfParamsSize];
alignas(16) uint8_t gAeProgramLineParams[kAeProgramLineParamsSize];
alignas(16) uint8_t gFlashParams[kFlashParamsSize];
alignas(16) uint8_t gFeatureParams[kFeatureParamsSize];
alignas(16) uint8_t gFlashCalibration[kFlashCalibrationSize];

namespace {

// ---------------------------------------------------------------------------------------
// Little-endian writers
// ---------------------------------------------------------------------------------------

void Put32(uint8_t* base, uint32_t offset, int32_t value) {
  // The value is stored least significant byte first whatever the host order, and negative values
  // go out as two's complement; for example -30 becomes E2 FF FF FF.
  const uint32_t v = static_cast<uint32_t>(value);
  base[offset + 0] = static_cast<uint8_t>(v);
  base[offset + 1] = static_cast<uint8_t>(v >> 8);
  base[offset + 2] = static_cast<uint8_t>(v >> 16);
  base[offset + 3] = static_cast<uint8_t>(v >> 24);
}

void Put16(uint8_t* base, uint32_t offset, int32_t value) {
  // Only the low 16 bits are stored, so a value must fit in 16 bits to come back unchanged.
  const uint32_t v = static_cast<uint32_t>(value);
  base[offset + 0] = static_cast<uint8_t>(v);
  base[offset + 1] = static_cast<uint8_t>(v >> 8);
}

void PutDouble(uint8_t* base, uint32_t offset, double value) {
  // The object representation of the double is moved into a 64-bit integer with memcpy and then
  // written low byte first, the same order as Put32.
  uint64_t bits;
  memcpy(&bits, &value, sizeof(bits));
  for (int i = 0; i < 8; ++i) base[offset + i] = static_cast<uint8_t>(bits >> (8 * i));
}

void Put32List(uint8_t* base, uint32_t offset, const int32_t* values, int count) {
  // Element i lands at offset + 4i, and nothing checks the bounds, so offset + 4 x count must lie
  // inside the destination; Put16List uses a step of 2 in the same way.
  for (int i = 0; i < count; ++i) Put32(base, offset + 4u * static_cast<uint32_t>(i), values[i]);
}

void Put16List(uint8_t* base, uint32_t offset, const int32_t* values, int count) {
  for (int i = 0; i < count; ++i) Put16(base, offset + 2u * static_cast<uint32_t>(i), values[i]);
}

// Copies every entry of a family, table after table, into its array: entry i lands at
// offset + i x entry size.
void CopyFamily(uint8_t* base, const FamilyArray& array) {
  // Each table is placed by its firstEntry rather than by its position in the list, so entries no
  // table covers stay zero. Every table's firstEntry + entryCount must stay within the array's
  // capacity.
  const TuningFamily& family = *array.family;
  for (uint32_t t = 0; t < family.tableCount; ++t) {
    const TuningTableRef& table = family.tables[t];
    memcpy(base + array.offset + table.firstEntry * family.entrySize, table.data,
           static_cast<size_t>(table.entryCount) * family.entrySize);
  }
}

void CopyFamilies(uint8_t* base, const FamilyArray* arrays, int count) {
  for (int i = 0; i < count; ++i) CopyFamily(base, arrays[i]);
}

// Gives an array's length as a constant expression, so the same count feeds both the ArraysTile
// assertions and the copy loops.
template <int N>
constexpr int CountOf(const FamilyArray (&)[N]) {
  return N;
}

// ---------------------------------------------------------------------------------------
// Data type 0: ISP parameters
// ---------------------------------------------------------------------------------------

constexpr FamilyArray kIspArraysFirstRun[] = {
    {&kDMFamily, 1172u, 1600u},           {&kYNRFamily, 154772u, 2000u},
    {&kYNR_LCE_LINKFamily, 570772u, 1200u}, {&kYNR_FDFamily, 657172u, 1200u},
    {&kCNR_CNRFamily, 849172u, 2000u},    {&kEEFamily, 1081172u, 1600u},
    {&kNR3DFamily, 1298772u, 1200u},      {&kOBCFamily, 1457172u, 200u},
    {&kBPC_BPCFamily, 1472372u, 200u},    {&kBPC_CTFamily, 1486772u, 200u},
    {&kBPC_PDCFamily, 1489172u, 200u},    {&kBPC_BPC_R3Family, 1504372u, 200u},
    {&kBPC_CT_R3Family, 1518772u, 200u},  {&kBPC_PDC_R3Family, 1521172u, 200u},
    {&kLDNRFamily, 1536372u, 310u},       {&kCNR_CCRFamily, 1574812u, 240u},
    {&kCNR_ABFFamily, 1586332u, 240u},    {&kFUSFamily, 1595932u, 200u},
    {&kZFUSFamily, 1597532u, 200u},       {&kYNR_TBLFamily, 1600732u, 200u},
    {&kOMCFamily, 1805532u, 200u},        {&kAKSFamily, 1806332u, 1600u},
    {&kFRZFamily, 1812732u, 200u},        {&kRRZFamily, 1817532u, 200u},
    {&kMSYUVFamily, 1823132u, 1200u},     {&kOBC_R2Family, 2821532u, 200u},
    {&kOBC_R3Family, 2836732u, 200u},     {&kBPC_BPC_R2Family, 2851932u, 200u},
    {&kBPC_CT_R2Family, 2866332u, 200u},  {&kBPC_PDC_R2Family, 2868732u, 200u},
};

constexpr FamilyArray kIspArraysSecondRun[] = {
    {&kCCMFamily, 2884080u, 144u},        {&kCCM_R3Family, 2938224u, 144u},
    {&kCOLOR_PARAMFamily, 2992368u, 24u}, {&kCOLORFamily, 2993136u, 1440u},
    {&kGMAFamily, 3920496u, 60u},         {&kGMA_R3Family, 4123536u, 60u},
    {&kGGM_E2EFamily, 4326576u, 60u},     {&kLCEFamily, 4449696u, 60u},
    {&kDCEFamily, 4738656u, 60u},         {&kLTMFamily, 4966896u, 60u},
    {&kHLRFamily, 5071776u, 60u},
};

// The header ends exactly here. The ten ISO slots run from 264 to 1104, and the four 16-bit lists
// run from 1104 to 1152 + 2 x 10 = 1172.
constexpr uint32_t kIspHeaderEnd = 1172u;
// The block spans 148 bytes: a word at +0, four matrices of 24 bytes from +4 to +100, and twelve
// 32-bit gains from +100 to +148, which gives 2883932 + 148 = 2884080.
constexpr uint32_t kIspMatrixGainBlock = 2883932u;
constexpr uint32_t kIspMatrixGainBlockEnd = 2884080u;
constexpr uint32_t kIspCoefficientTail = 5090496u;

// The first run must start where the header ends and reach the matrix block with no gap, so
// changing one capacity or offset without shifting its neighbours fails the build.
static_assert(ArraysTile(kIspArraysFirstRun, CountOf(kIspArraysFirstRun), kIspHeaderEnd,
                         kIspMatrixGainBlock),
              "first run of ISP arrays");
static_assert(ArraysTile(kIspArraysSecondRun, CountOf(kIspArraysSecondRun), kIspMatrixGainBlockEnd,
                         kIspCoefficientTail),
              "second run of ISP arrays");
// The tail holds two words and sixteen doubles, 8 + 128 = 136 bytes, and it ends the structure.
static_assert(kIspCoefficientTail + 136u == kIspParamsSize, "ISP structure size");

// The five distinct ISO level lists; lists 5 to 9 repeat lists 0 to 4.
constexpr int32_t kIsoList0[] = {100, 200, 400, 800, 1600, 3200, 6400, 9600};
constexpr int32_t kIsoList1[] = {100, 200, 400, 600, 800, 1200, 1600, 3200, 6400, 12800};
constexpr int32_t kIsoList2[] = {100, 200, 400, 600, 800, 1200, 1600, 2400, 3200, 4800, 6400, 9600, 12800};
constexpr int32_t kIsoList3[] = {100,  150,  200,  300,  400,   600,   800,   1200,  1600,
                                 2400, 3200, 4800, 6400, 9600, 12800, 25600, 51200, 102400};
constexpr int32_t kIsoList4[] = {100, 200, 400, 800, 1600, 6400};

struct IsoList {
  const int32_t* values;
  int32_t count;
};

// Each count must equal the length of its array, because Put32List writes exactly count values
// from it.
constexpr IsoList kIsoLists[5] = {{kIsoList0, 8}, {kIsoList1, 10}, {kIsoList2, 13}, {kIsoList3, 18},
                                  {kIsoList4, 6}};

constexpr int32_t kIspShortList3[] = {100, 200, 400};
constexpr int32_t kIspShortList6[] = {-30, -10, 10, 50, 100, 120};
constexpr int32_t kIspColourTemperatures[] = {2300, 3000, 3300, 3700, 4000, 4500, 5200, 5550, 6250, 7100};
constexpr int32_t kIspShortList10[] = {-30, -10, 0, 10, 30, 50, 80, 100, 120, 150};

// Four colour matrices (13-bit two's-complement coefficients in int16 slots, rows of three
// coefficients and a zero) and four gain triples.
constexpr int32_t kIspMatrices[4][12] = {
    {846, 7886, 8164, 0, 8126, 701, 8069, 0, 8, 7936, 760, 0},
    {962, 7821, 8113, 0, 8071, 708, 8117, 0, 11, 7881, 812, 0},
    {1047, 7664, 8158, 0, 8058, 688, 8150, 0, 18, 7886, 800, 0},
    {765, 8003, 8128, 0, 8094, 630, 8172, 0, 8180, 7731, 985, 0},
};
constexpr int32_t kIspGainTriples[12] = {1342, 512, 647, 978, 512, 915, 1114, 512, 1021, 681, 512, 1207};
constexpr double kIspCoefficients[4] = {3.53098e-06, 0.0003357493, 8.098436e-08, -0.0002336529};

void ComposeIspParams() {
  uint8_t* p = gIspParams;
  Put32(p, 0, 1);
  Put32(p, 4, static_cast<int32_t>(8793));
  memset(p + 8, 0, 256);
  for (int k = 0; k < 10; ++k) {
    const IsoList& list = kIsoLists[k % 5];
    // Each slot is 84 bytes: a count word and room for 20 values, with unused room left zero. For
    // k = 3, the count 18 goes at 516 and the values fill 520 to 592.
    const uint32_t off = 264u + 84u * static_cast<uint32_t>(k);
    Put32(p, off, list.count);
    Put32List(p, off + 4, list.values, list.count);
  }
  Put16(p, 1104, 3);
  Put16List(p, 1106, kIspShortList3, 3);
  // Writes a 16-bit zero after the three-value list (1106 + 6 = 1112), so the next count sits at
  // 1114.
  Put16(p, 1112, 0);
  Put16(p, 1114, 6);
  Put16List(p, 1116, kIspShortList6, 6);
  Put16(p, 1128, 10);
  Put16List(p, 1130, kIspColourTemperatures, 10);
  Put16(p, 1150, 10);
  Put16List(p, 1152, kIspShortList10, 10);

  CopyFamilies(p, kIspArraysFirstRun, CountOf(kIspArraysFirstRun));

  Put32(p, kIspMatrixGainBlock, 1);
  // Each matrix is twelve 16-bit values at a step of 24 bytes, so matrix 3 starts at block + 76
  // and ends at block + 100, where the gains begin.
  for (int m = 0; m < 4; ++m) Put16List(p, kIspMatrixGainBlock + 4u + 24u * static_cast<uint32_t>(m), kIspMatrices[m], 12);
  Put32List(p, kIspMatrixGainBlock + 100u, kIspGainTriples, 12);

  CopyFamilies(p, kIspArraysSecondRun, CountOf(kIspArraysSecondRun));

  Put32(p, kIspCoefficientTail, 0);
  Put32(p, kIspCoefficientTail + 4u, 3);
  // k % 4 repeats the four coefficients over all sixteen doubles, from tail + 8 up to tail + 136.
  for (int k = 0; k < 16; ++k) PutDouble(p, kIspCoefficientTail + 8u + 8u * static_cast<uint32_t>(k), kIspCoefficients[k % 4]);
}

// ---------------------------------------------------------------------------------------
// Data type 1: AE and AWB parameters
// ---------------------------------------------------------------------------------------

constexpr FamilyArray kAeAwbArrays[] = {
    {&kAEFamily, 8u, 20u},
    {&kAWBFamily, 1550568u, 10u},
    {&kAIAWB_MAFamily, 1694808u, 10u},
    {&kAIAWB_SAFamily, 1738168u, 10u},
};
constexpr uint32_t kAeAwbBlock1 = 1818248u;
constexpr uint32_t kAeAwbBlock2 = 1818652u;
constexpr uint32_t kAeAwbBlock3 = 1819608u;
constexpr uint32_t kAeAwbP1Ggm = 1819696u;
// The four AE/AWB arrays must tile from byte 8 up to the first constant block.
static_assert(ArraysTile(kAeAwbArrays, CountOf(kAeAwbArrays), 8u, kAeAwbBlock1), "AE/AWB arrays");
static_assert(kAeAwbBlock1 + 404u == kAeAwbBlock2 && kAeAwbBlock2 + 956u == kAeAwbBlock3 &&
                  kAeAwbBlock3 + 88u == kAeAwbP1Ggm,
              "AE/AWB constant blocks");
// The GGM table copy starts here; bytes the table does not cover, up to the end of the structure,
// stay zero.
static_assert(kAeAwbP1Ggm + 1684u + 303748u == kAeAwbParamsSize, "AE/AWB structure size");

// Constant block 1: head, two runs of 30 (1000 x 2^(k/10), rounded, capped at 1625), zeros.
void FillAeAwbBlock1(int32_t (&b)[101]) {
  const int32_t head[11] = {1, 196608, 0, 0, 0, 0, 0, 10000, 10000, 10000, 1057};
  const int32_t rise[8] = {1000, 1072, 1149, 1231, 1320, 1414, 1516, 1625};
  // The block is cleared first, so indexes 71 to 100, after the two runs, stay zero.
  for (int i = 0; i < 101; ++i) b[i] = 0;
  for (int i = 0; i < 11; ++i) b[i] = head[i];
  for (int run = 0; run < 2; ++run) {
    // For k from 0 to 6 the run takes rise[k], and from k = 7 to 29 it takes 1625. So index 16
    // (run 0, k = 5) is 1414, and the second run fills indexes 41 to 70.
    for (int k = 0; k < 30; ++k) b[11 + 30 * run + k] = rise[k < 7 ? k : 7];
  }
}

// Constant block 2: 131 parameters, then zeros.
void FillAeAwbBlock2(int32_t (&b)[239]) {
  const int32_t head[29] = {0,  1,  10, 230, 5,  10,  20,     96, 8,   10, 5,  80, 80, 120, 80,
                            120, 80, 120, 80, 120, 327946, 5,  250, 1,  32, 1,  1,  2,   4};
  const int32_t tail[18] = {1, 80, 3, 1, 380, -450, -473, -328, -81, -418, 280, -340, -313, -637, -86, -637, 280, -630};
  // The block is 239 words, 956 bytes, which matches the gap from block 2 to block 3. Indexes 131
  // to 238 stay zero.
  for (int i = 0; i < 239; ++i) b[i] = 0;
  for (int i = 0; i < 29; ++i) b[i] = head[i];
  for (int i = 29; i <= 93; ++i) b[i] = 512;
  // These two values must be written after the 512 fill of indexes 29 to 93, or that fill would
  // overwrite them.
  b[50] = 50;
  b[51] = 100;
  for (int i = 94; i <= 112; ++i) b[i] = 100;
  // The tail occupies indexes 113 to 130, so 131 values are set in all.
  for (int i = 0; i < 18; ++i) b[113 + i] = tail[i];
}

// The 22 words make 88 bytes, exactly the span from block 3 to the GGM table.
constexpr int32_t kAeAwbBlock3Values[22] = {120,  90,   1,    1,    1,    4094, 4094, 4094, 4,  4,  4,
                                            4064, 4064, 4064, 4095, 4095, 4095, 0,    0,    40, 40, 1};

void ComposeAeAwbParams() {
  uint8_t* p = gAeAwbParams;
  Put32(p, 0, 0);
  Put32(p, 4, 0);
  CopyFamilies(p, kAeAwbArrays, CountOf(kAeAwbArrays));
  int32_t block1[101];
  FillAeAwbBlock1(block1);
  Put32List(p, kAeAwbBlock1, block1, 101);
  int32_t block2[239];
  FillAeAwbBlock2(block2);
  Put32List(p, kAeAwbBlock2, block2, 239);
  Put32List(p, kAeAwbBlock3, kAeAwbBlock3Values, 22);
  memcpy(p + kAeAwbP1Ggm, kestrelcam_P1GGM_0000, sizeof(kestrelcam_P1GGM_0000));
}

// ---------------------------------------------------------------------------------------
// Data type 3: AF parameters
// ---------------------------------------------------------------------------------------

constexpr FamilyArray kAfArrays[] = {{&kAFFamily, 12u, 4u}};
// The single AF array runs from 12 to 60604, and the rest of the 225280 bytes stay zero.
static_assert(ArraysTile(kAfArrays, 1, 12u, 60604u), "AF array");

void ComposeAfParams() {
  uint8_t* p = gAfParams;
  Put32(p, 0, 0);
  Put32(p, 4, 0);
  Put32(p, 8, 1023);
  CopyFamilies(p, kAfArrays, 1);
}

// ---------------------------------------------------------------------------------------
// Data type 11: feature parameters
// ---------------------------------------------------------------------------------------

constexpr FamilyArray kFeatureArrays[] = {
    {&kMSNR_THRESFamily, 640u, 100u},           {&kMFNRFamily, 1840u, 200u},
    {&kMFNR_THRESFamily, 104240u, 10u},         {&kClearZoomFamily, 104360u, 7u},
    {&kDSDNFamily, 181948u, 100u},              {&kCA_LTMFamily, 185148u, 30u},
    {&kHFGFamily, 381588u, 1200u},              {&kBSSFamily, 520788u, 200u},
    {&kAIISP_EVFamily, 603988u, 30u},           {&kAIISP_LV_PreFamily, 609628u, 100u},
    {&kAIISP_ISO_FEFMFamily, 619628u, 200u},    {&kAIISP_ISO_SWMEFamily, 626028u, 200u},
    {&kAIISP_ISO_APU_Part1Family, 639628u, 200u}, {&kAIISP_ISO_APU_Part2Family, 663628u, 200u},
    {&kAIISP_ISO_APU_Part3Family, 687628u, 200u}, {&kAIISP_ISO_PostSWFamily, 711628u, 200u},
    {&kAIISP_ISO_DRCFamily, 719628u, 200u},     {&kAD_NRFamily, 769228u, 1200u},
};
constexpr FamilyArray kFeatureLastArray[] = {{&kSW_MSFFamily, 822528u, 200u}};
// The stamp field lies between the two array runs, and the assertions place it at exactly 500
// bytes.
constexpr uint32_t kFeatureStamp = 822028u;
constexpr uint32_t kFeatureStampSize = 500u;
static_assert(ArraysTile(kFeatureArrays, CountOf(kFeatureArrays), 640u, kFeatureStamp), "feature arrays");
static_assert(ArraysTile(kFeatureLastArray, 1, kFeatureStamp + kFeatureStampSize, kFeatureParamsSize),
              "feature tail array");

constexpr double kFeatureHeadDoubles[6] = {0.022768678, 0.0, 0.0, 0.0, 1934.920533, 0.004658};
constexpr char kFeatureStampText[] = "20220428-160208";

void ComposeFeatureParams() {
  uint8_t* p = gFeatureParams;
  // The head is two words followed by a zero gap from 8 to 16. Three groups of six doubles start
  // at 16 + 48 x group and fill 16 to 160.
  Put32(p, 0, 2672);
  Put32(p, 4, 2008);
  for (int group = 0; group < 3; ++group) {
    for (int k = 0; k < 6; ++k) {
      PutDouble(p, 16u + 48u * static_cast<uint32_t>(group) + 8u * static_cast<uint32_t>(k), kFeatureHeadDoubles[k]);
    }
  }
  // Three separate doubles fill 160 to 184; bytes from 184 up to the first array at 640 stay zero.
  PutDouble(p, 160, 0.0157395);
  PutDouble(p, 168, 0.0314895);
  PutDouble(p, 176, 0.0314895);
  CopyFamilies(p, kFeatureArrays, CountOf(kFeatureArrays));
  uint8_t stamp[kFeatureStampSize] = {};
  // The text is copied without its terminator into a zeroed 500-byte buffer. The whole buffer is
  // then written, so the field is the text followed by zeros.
  memcpy(stamp, kFeatureStampText, sizeof(kFeatureStampText) - 1);
  memcpy(p + kFeatureStamp, stamp, sizeof(stamp));
  CopyFamilies(p, kFeatureLastArray, 1);
}

// ---------------------------------------------------------------------------------------
// Data types 5 and 13: flash and flash calibration
// ---------------------------------------------------------------------------------------

static_assert(sizeof(kestrelcam_Flash_AE_0000) == 452 && sizeof(kestrelcam_Flash_AWB_0000) == 364,
              "flash tables");
static_assert(sizeof(kestrelcam_Flash_Calibration_0000) == 9616, "flash calibration table");

void ComposeFlashParams() {
  uint8_t* p = gFlashParams;
  Put32(p, 0, 2);
  Put32(p, 4, static_cast<int32_t>(8793));
  // The AE table fills 8 to 460 and the AWB table fills 1816 to 2180. Bytes between and after them
  // stay zero up to 5120.
  memcpy(p + 8, kestrelcam_Flash_AE_0000, sizeof(kestrelcam_Flash_AE_0000));
  memcpy(p + 1816, kestrelcam_Flash_AWB_0000, sizeof(kestrelcam_Flash_AWB_0000));
}

void ComposeFlashCalibration() {
  uint8_t* p = gFlashCalibration;
  Put32(p, 0, 1);
  Put32(p, 4, static_cast<int32_t>(8793));
  // The header and table take 8 + 9616 = 9624 bytes, and the rest of the 38472 stay zero.
  memcpy(p + 8, kestrelcam_Flash_Calibration_0000, sizeof(kestrelcam_Flash_Calibration_0000));
}

// ---------------------------------------------------------------------------------------
// Data type 4: AE program lines, through its intermediate records
// ---------------------------------------------------------------------------------------

struct AeExposureTable {
  int32_t head[8];
  AeExposureRow rows60[kAeRowsPerArray];
  AeExposureRow rows50[kAeRowsPerArray];
  uint8_t tail[8];
};
// The size is 8 head words (32 bytes), two arrays of 200 rows of 16 bytes (6400 bytes) and an
// 8-byte tail, 6440 in all.
static_assert(sizeof(AeExposureTable) == 6440, "exposure table layout");

struct AeProgramLine {
  int32_t words[63];  // id, two head words, 15 segments of four words
};
static_assert(sizeof(AeProgramLine) == 252, "program line layout");

struct AeProgramLineList {
  int32_t leading;  // 1
  AeProgramLine lines[50];
};
// The size is the leading word plus 50 lines of 252 bytes: 4 + 12600 = 12604.
static_assert(sizeof(AeProgramLineList) == 12604, "program-line list layout");

constexpr int kAeSlots = 50;
// Each of the three maps is 360 words, 1440 bytes, so the tables start at 3 x 1440 = 4320.
constexpr uint32_t kAeMapSize = 1440u;
constexpr uint32_t kAeTablesOffset = 4320u;
constexpr uint32_t kAeProgramLinesOffset = 326320u;
constexpr uint32_t kAeGainListOffset = 338924u;
// Fifty table slots of 6440 bytes end where the program-line list starts: 4320 + 322000 = 326320.
static_assert(kAeTablesOffset + kAeSlots * sizeof(AeExposureTable) == kAeProgramLinesOffset, "AE tables");
static_assert(kAeProgramLinesOffset + sizeof(AeProgramLineList) == kAeGainListOffset, "AE lines");
static_assert(kAeGainListOffset + sizeof(kAeSensorGainList) == kAeProgramLineParamsSize, "AE size");

// Intermediate records: kept for the library's lifetime, read by nothing but the copy
// into data type 4.
AeExposureTable gAeDistinctTables[kAeDistinctIds];
AeExposureTable gAeExposureTables[kAeSlots];
AeProgramLineList gAeProgramLineList;

void BuildAeIntermediates() {
  for (int s = 0; s < kAeTablesWithRows; ++s) {
    const AeExposureTableSource& src = kAeExposureTableSources[s];
    AeExposureTable& t = gAeDistinctTables[s];
    memcpy(t.head, src.head, sizeof(t.head));
    // Both row arrays are cleared before the copy, so rows past rowCount are zero. rowCount must
    // not exceed 200.
    memset(t.rows60, 0, sizeof(t.rows60));
    memset(t.rows50, 0, sizeof(t.rows50));
    // The same rowCount governs both arrays, so every source needs equally long rows60 and rows50
    // lists.
    memcpy(t.rows60, src.rows60, src.rowCount * sizeof(AeExposureRow));
    memcpy(t.rows50, src.rows50, src.rowCount * sizeof(AeExposureRow));
    memset(t.tail, 0, sizeof(t.tail));
  }
  // The empty table (id 50): six head words, zeros after them.
  AeExposureTable& empty = gAeDistinctTables[kAeDistinctIds - 1];
  // After the whole table is cleared only six head words are set, so head words 6 and 7 and every
  // row stay zero.
  memset(&empty, 0, sizeof(empty));
  memcpy(empty.head, kAeEmptyTableHead, sizeof(kAeEmptyTableHead));

  for (int s = 0; s < kAeSlots; ++s) {
    // Slots 0 to 34 take their own table, and slots 35 to 49 each copy the empty table at index
    // 34; slot 40, for example, gets index 34.
    gAeExposureTables[s] = gAeDistinctTables[s < kAeDistinctIds ? s : kAeDistinctIds - 1];
  }
  gAeProgramLineList.leading = 1;
  for (int s = 0; s < kAeSlots; ++s) {
    memcpy(gAeProgramLineList.lines[s].words, kAeProgramLines[s < kAeDistinctIds ? s : kAeDistinctIds - 1],
           sizeof(AeProgramLine));
  }
}

void ComposeAeProgramLineParams() {
  uint8_t* p = gAeProgramLineParams;
  // The three maps are written at offsets 0, 1440 and 2880.
  for (uint32_t m = 0; m < 3; ++m) memcpy(p + m * kAeMapSize, kAeProgramLineMaps[m], kAeMapSize);
  memcpy(p + kAeTablesOffset, gAeExposureTables, sizeof(gAeExposureTables));
  memcpy(p + kAeProgramLinesOffset, &gAeProgramLineList, sizeof(gAeProgramLineList));
  memcpy(p + kAeGainListOffset, kAeSensorGainList, sizeof(kAeSensorGainList));
}

// The library's one static initialiser.
int ComposeTuningStructures() {
  // The intermediates must be built before the AE copy, which reads them. The other steps each
  // write only their own storage, so their order does not matter.
  BuildAeIntermediates();
  ComposeAeProgramLineParams();
  ComposeIspParams();
  ComposeAeAwbParams();
  ComposeAfParams();
  ComposeFeatureParams();
  ComposeFlashParams();
  ComposeFlashCalibration();
  // The return value exists only so the call can initialise gTuningStructuresComposed.
  return 1;
}

}  // namespace

// Dynamic initialisation of this constant runs the composition once. C++ leaves the order of
// dynamic initialisation across translation units unspecified, so static initialisers in other
// units must not rely on the g* storage already being filled.
[[maybe_unused]] const int gTuningStructuresComposed = ComposeTuningStructures();

}  // namespace kestrelcam
