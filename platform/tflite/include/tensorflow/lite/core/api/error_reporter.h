// Error reporting of the model runtime.
#ifndef XLQ_TFLITE_ERROR_REPORTER_H_
#define XLQ_TFLITE_ERROR_REPORTER_H_

#include <cstdarg>

namespace tflite {

class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual int Report(const char* format, va_list args) = 0;
  int Report(const char* format, ...);
};

// Writes each report as one line to standard error.
ErrorReporter* DefaultErrorReporter();

}  // namespace tflite

#endif  // XLQ_TFLITE_ERROR_REPORTER_H_
