/* Offsets and sizes of the public motion-sensor records, checked by a C compiler. */
#include <stddef.h>

#include "motion/engine/TalvikMotionSensorTypes.h"

/* Compile-time checks: a mismatch stops this C unit from building, so a record layout change shows
   up before any C++ test runs. */
_Static_assert(sizeof(TalvikMotionSensorInitParams) == 20, "init params");
/* With format at 12 and frame_rate at 16, the 20-byte record ends on a 4-byte field. */
_Static_assert(offsetof(TalvikMotionSensorInitParams, format) == 12, "format");
_Static_assert(offsetof(TalvikMotionSensorInitParams, frame_rate) == 16, "frame_rate");
_Static_assert(sizeof(TalvikMotionSensorImage) == 48, "image");
/* The plane array spans bytes 8 to 32, and the strides take the last 16 bytes up to 48. */
_Static_assert(offsetof(TalvikMotionSensorImage, plane) == 8, "planes");
_Static_assert(offsetof(TalvikMotionSensorImage, stride) == 32, "strides");
_Static_assert(sizeof(TalvikMotionSensorParams) == 344, "params");
_Static_assert(offsetof(TalvikMotionSensorParams, boxes) == 8, "boxes");
/* The boxes span 328 - 8 = 320 bytes, which is 16 bytes for each of up to 20 boxes. */
_Static_assert(offsetof(TalvikMotionSensorParams, motion_count) == 328, "motion_count");
/* The 8-byte exposure field ends at 344, the full record size. */
_Static_assert(offsetof(TalvikMotionSensorParams, platform_exposure_time) == 336, "exposure");
_Static_assert(sizeof(TalvikMotionSensorMotionInfo) == 16, "motion info");
_Static_assert(sizeof(TalvikMotionSensorGridInfo) == 32, "grid info");
_Static_assert(offsetof(TalvikMotionSensorGridInfo, grid_size_width) == 4, "grid width");
_Static_assert(offsetof(TalvikMotionSensorGridInfo, grid_vector_size) == 12, "grid size");
/* grid_vector occupies 16 to 24, and target_exposure_time fills the last 8 bytes. */
_Static_assert(offsetof(TalvikMotionSensorGridInfo, grid_vector) == 16, "grid vector");
_Static_assert(offsetof(TalvikMotionSensorGridInfo, target_exposure_time) == 24, "grid exposure");
_Static_assert(sizeof(TalvikMotionSensorGyroData) == 32, "gyro");
/* The timestamp takes the last 8 bytes of the 32-byte gyro record. */
_Static_assert(offsetof(TalvikMotionSensorGyroData, timestamp) == 24, "timestamp");

/* Called by the C++ tests so that this unit is linked and its checks compiled. */
int talvikRecordLayoutChecked(void) { return (int)sizeof(TalvikMotionSensorParams); }
