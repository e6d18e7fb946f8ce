// The whole common runtime of the motion engine in one include.
#ifndef MOTION_COMMON_COMRUNTIME_H
#define MOTION_COMMON_COMRUNTIME_H

#include "motion/common/ComContainers.h"
#include "motion/common/ComDigest.h"
#include "motion/common/ComHeap.h"
#include "motion/common/ComImage.h"
#include "motion/common/ComImageConvert.h"
#include "motion/common/ComLockFree.h"
#include "motion/common/ComMath.h"
#include "motion/common/ComRandom.h"
#include "motion/common/ComSoftDouble.h"
#include "motion/common/ComStatus.h"
#include "motion/common/ComSync.h"
#include "motion/common/ComSys.h"
#include "motion/common/ComTaskGroup.h"
#include "motion/common/ComWorkerPool.h"

#endif
