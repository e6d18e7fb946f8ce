// Dense double-precision matrix and vector classes with their solvers and decompositions.
//
// CMatrix is a row-major matrix that also carries a sticky error record: the decompositions
// (Gauss-Jordan, LU, SVD) and the shape checks of the arithmetic store an error code and the
// name of the failing routine in the matrix they are invoked on (the "error holder").
// CVector is the companion vector class.
//
// Both classes run on the calling thread, keep no global state and never throw: storage is
// taken with new (std::nothrow); a failed allocation leaves the object empty.
#ifndef FUSE_NUMERICS_MATRIX_H
#define FUSE_NUMERICS_MATRIX_H

#include <cstdint>

// Error codes of the error record. The message of a code is the text at that index.
enum MatrixErrorCode {
    MATRIX_NO_ERROR = 0,        // "No error!"
    MATRIX_SINGULAR = 1,        // "Singular Matrix!"
    MATRIX_NO_CONVERGENCE = 2,  // "No convergence in 30 SVD iterations"
    MATRIX_SIZE_MISMATCH = 3,   // operand shapes do not conform
    MATRIX_NO_MEMORY = 4,       // storage could not be allocated
    MATRIX_ERROR_COUNT = 5
};

class CVector;

class CMatrix {
public:
    enum { kErrorTextSize = 100, kErrorRoutineSize = 32 };

    // Construction and lifetime. Every element of a freshly shaped matrix is 0.
    CMatrix();
    CMatrix(int rows, int cols);
    CMatrix(int rows, int cols, const double* data);
    CMatrix(const CMatrix& other);
    virtual ~CMatrix();

    CMatrix& InitState();

    // Shape and access.
    void Resize(int rows, int cols);
    int GetRows() const { return m_nRows; }
    int GetCols() const { return m_nCols; }
    int GetFlags() const { return m_nFlags; }
    double* GetData() { return m_pValues; }
    const double* GetData() const { return m_pValues; }
    // Row access: m[i][j] is element (i, j). The row index must be in range.
    double* operator[](int row) { return m_pValues + static_cast<int64_t>(row) * m_nCols; }
    const double* operator[](int row) const { return m_pValues + static_cast<int64_t>(row) * m_nCols; }
    void SetData(const double* data);
    void SetZero();
    void SetIdentity();
    CMatrix& Transpose();
    CMatrix GetTranspose() const;

    // Error record.
    int GetErrorCode() const { return m_nErrorCode; }
    const char* GetErrorText() const;  // message of the current code
    const char* GetErrorText(int code) const;
    const char* GetErrorRoutine() const { return m_szErrorRoutine; }

    // Arithmetic. The shape each form names governs its loops and every operand is read with its
    // own column count, so a larger operand gives its top-left part. An operand smaller than that
    // shape records MATRIX_SIZE_MISMATCH in this matrix; the value-returning forms then return an
    // empty matrix and the in-place forms change nothing.
    CMatrix operator+(const CMatrix& b) const;
    CMatrix operator-(const CMatrix& b) const;
    CMatrix operator-() const;
    CMatrix operator*(double s) const;
    CMatrix operator/(double s) const;
    CMatrix operator*(const CMatrix& b) const;
    void Add(const CMatrix& a, const CMatrix& b);
    void Subtract(const CMatrix& a, const CMatrix& b);
    void Multiply(const CMatrix& a, const CMatrix& b);
    CMatrix& operator+=(const CMatrix& b);
    CMatrix& operator-=(const CMatrix& b);
    CMatrix& operator*=(double s);
    CMatrix& operator/=(double s);
    CMatrix& operator*=(const CMatrix& b);
    CMatrix& operator=(const CMatrix& b);
    CMatrix& operator=(double s);
    bool operator==(const CMatrix& b) const;
    bool operator!=(const CMatrix& b) const { return !(*this == b); }

    // Direct solvers, invoked on an error holder (which may be one of the operands).
    // GaussJordan: a (n x n) is replaced by its inverse, b (n x m, or empty for m = 0) by the
    // solutions. Returns the holder's error code.
    int GaussJordan(CMatrix& a, CMatrix& b);
    // Crout LU with partial pivoting and implicit scaling, in place. pivot holds n entries.
    // Returns 1 on an all-zero row, else the holder's error code. When succeeded is given it
    // receives whether this call factorised the matrix (independent of earlier errors).
    int LUDecomposition(CMatrix& a, int* pivot, double& parity, bool* succeeded = nullptr);
    int LUBackSubstitution(const CMatrix& lu, const int* pivot, CVector& b);
    double Determinant() const;
    CMatrix Inverse() const;
    CMatrix& Invert();

    // Singular value decomposition a = U diag(w) V^T, invoked on an error holder; a is replaced
    // by U (m x n), w resized to n, v to n x n. The singular values are not sorted. Returns 2 on
    // failure, else the holder's error code; converged (optional) tells whether this call
    // converged.
    int SingularVlueDecomposition(CMatrix& a, CVector& w, CMatrix& v, bool* converged = nullptr);
    CMatrix PseudoInverse() const;
    CVector SolveLeastSquares(const CVector& b) const;
    CVector MultiplyVector(const CVector& v) const;

    // Cyclic Jacobi eigen-decomposition of this symmetric matrix (upper triangle consumed).
    // Returns 1 on convergence (eigenvalues sorted in decreasing order), else 0.
    int JacobiEigen(CVector& d, CMatrix& V);

    // Stores an error code and the routine name in the error record (sticky).
    void SetError(int code, const char* routine) const;

private:
    bool Allocate(int rows, int cols);
    void Release();
    // b holds at least rows x cols elements (any b for an empty shape).
    static bool Covers(const CMatrix& b, int rows, int cols);

    double** m_ppRows;
    double* m_pValues;
    int32_t m_nCols;
    int32_t m_nRows;
    int32_t m_nFlags;
    // The error record is written by routines that only read the matrix's elements (the
    // determinant, the pseudo-inverse, shape checks of const operators), hence mutable.
    mutable int32_t m_nErrorCode;
    char m_szErrorText[MATRIX_ERROR_COUNT][kErrorTextSize];
    mutable char m_szErrorRoutine[kErrorRoutineSize];
};

class CVector {
public:
    CVector();
    explicit CVector(int count, int flag = 1);
    CVector(const CVector& other);
    virtual ~CVector();

    int GetCount() const { return m_nCount; }
    int GetFlag() const { return m_nFlag; }
    double* GetData() { return m_pValues; }
    const double* GetData() const { return m_pValues; }
    double& operator[](int i) { return m_pValues[i]; }
    const double& operator[](int i) const { return m_pValues[i]; }
    void Resize(int count, int flag = 1);
    CVector& operator=(const CVector& b);

    // Products and norms.
    double Norm() const;
    CVector& Normalize();
    double Dot(const CVector& b) const;
    CVector& Cross(const CVector& a, const CVector& b);
    CMatrix SkewMatrix() const;

    // Sub-vectors and growth.
    CVector Head(int n) const;
    CVector& Extend(int n);

    // Element-wise arithmetic over this vector's count. The other operand must hold at least
    // as many elements; a shorter one is refused (value forms return an empty vector, in-place
    // forms change nothing).
    void Add(const CVector& a, const CVector& b);
    void Subtract(const CVector& a, const CVector& b);
    CVector operator+(const CVector& b) const;
    CVector operator-(const CVector& b) const;
    CVector operator-() const;
    CVector operator*(double s) const;
    CVector operator/(double s) const;
    CVector& operator+=(const CVector& b);
    CVector& operator-=(const CVector& b);
    CVector& operator*=(double s);
    CVector& operator/=(double s);
    CVector& operator=(double s);

    bool operator==(const CVector& b) const;
    bool operator!=(const CVector& b) const { return !(*this == b); }

private:
    CVector MakeFromArray(const double* values, int count, int flag) const;

    double* m_pValues;
    int32_t m_nCount;
    int32_t m_nFlag;
};

// out[i] = sum_j m[i][j] * v[j]; out keeps its size and must hold m.rows elements, v m.cols.
CVector& MultiplyMatrixVector(CVector& out, const CMatrix& m, const CVector& v);
// Element (i, j) = a[i] * b[j].
CMatrix OuterProduct(const CVector& a, const CVector& b);

// Least-squares line y = slope * x + intercept through count points, by the normal equations
// and the pseudo-inverse. coefficients[0] = slope, coefficients[1] = intercept. Returns false
// (coefficients untouched) for count <= 0 or a failed decomposition.
bool FitLineLeastSquares(const double* x, const double* y, int count, double* coefficients);

// Scalar helpers of the decomposition.
double Hypotenuse(double a, double b);
double Square(double x);
double TransferSign(double a, double b);
double MaxDouble(double a, double b);

#endif  // FUSE_NUMERICS_MATRIX_H
