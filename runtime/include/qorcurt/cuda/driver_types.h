/* <driver_types.h> of the CPU runtime: the types, enumerations and flags of
 * the runtime API, for C and C++. Numeric values are the toolkit's, so
 * printed codes and comparisons match a GPU run. */
#ifndef __DRIVER_TYPES_H__
#define __DRIVER_TYPES_H__

#include <stddef.h>

#include "vector_types.h"

/* In C++ the enumerations have int as their fixed type, so that any code a
 * caller converts to one is a valid value; C enumerations are ints anyway. */
#ifdef __cplusplus
#define QORCURT_INT_ENUM : int
#else
#define QORCURT_INT_ENUM
#endif

/* The calling convention of host callbacks: the platform's default. */
#define CUDART_CB

/* Every code of the runtime API reference, with its documented value. */
enum cudaError QORCURT_INT_ENUM {
    /* The zero value lets a caller test a status as a condition: nonzero means something other
       than success. The list has gaps (9 is followed by 12), so a new code needs its number
       written out; left without one, it would take the previous value plus one. */
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorCudartUnloading = 4,
    cudaErrorProfilerDisabled = 5,
    cudaErrorProfilerNotInitialized = 6,
    cudaErrorProfilerAlreadyStarted = 7,
    cudaErrorProfilerAlreadyStopped = 8,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidPitchValue = 12,
    cudaErrorInvalidSymbol = 13,
    cudaErrorInvalidHostPointer = 16,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidTexture = 18,
    cudaErrorInvalidTextureBinding = 19,
    cudaErrorInvalidChannelDescriptor = 20,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorAddressOfConstant = 22,
    cudaErrorTextureFetchFailed = 23,
    cudaErrorTextureNotBound = 24,
    cudaErrorSynchronizationError = 25,
    cudaErrorInvalidFilterSetting = 26,
    cudaErrorInvalidNormSetting = 27,
    cudaErrorMixedDeviceExecution = 28,
    cudaErrorNotYetImplemented = 31,
    cudaErrorMemoryValueTooLarge = 32,
    cudaErrorStubLibrary = 34,
    cudaErrorInsufficientDriver = 35,
    cudaErrorCallRequiresNewerDriver = 36,
    cudaErrorInvalidSurface = 37,
    cudaErrorDuplicateVariableName = 43,
    cudaErrorDuplicateTextureName = 44,
    cudaErrorDuplicateSurfaceName = 45,
    cudaErrorDevicesUnavailable = 46,
    cudaErrorIncompatibleDriverContext = 49,
    cudaErrorMissingConfiguration = 52,
    cudaErrorPriorLaunchFailure = 53,
    cudaErrorLaunchMaxDepthExceeded = 65,
    cudaErrorLaunchFileScopedTex = 66,
    cudaErrorLaunchFileScopedSurf = 67,
    cudaErrorSyncDepthExceeded = 68,
    cudaErrorLaunchPendingCountExceeded = 69,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorDeviceNotLicensed = 102,
    cudaErrorSoftwareValidityNotEstablished = 103,
    cudaErrorStartupFailure = 127,
    cudaErrorInvalidKernelImage = 200,
    cudaErrorDeviceUninitialized = 201,
    cudaErrorMapBufferObjectFailed = 205,
    cudaErrorUnmapBufferObjectFailed = 206,
    cudaErrorArrayIsMapped = 207,
    cudaErrorAlreadyMapped = 208,
    cudaErrorNoKernelImageForDevice = 209,
    cudaErrorAlreadyAcquired = 210,
    cudaErrorNotMapped = 211,
    cudaErrorNotMappedAsArray = 212,
    cudaErrorNotMappedAsPointer = 213,
    cudaErrorECCUncorrectable = 214,
    cudaErrorUnsupportedLimit = 215,
    cudaErrorDeviceAlreadyInUse = 216,
    cudaErrorPeerAccessUnsupported = 217,
    cudaErrorInvalidPtx = 218,
    cudaErrorInvalidGraphicsContext = 219,
    cudaErrorNvlinkUncorrectable = 220,
    cudaErrorJitCompilerNotFound = 221,
    cudaErrorUnsupportedPtxVersion = 222,
    cudaErrorJitCompilationDisabled = 223,
    cudaErrorUnsupportedExecAffinity = 224,
    cudaErrorUnsupportedDevSideSync = 225,
    cudaErrorContained = 226,
    cudaErrorInvalidSource = 300,
    cudaErrorFileNotFound = 301,
    cudaErrorSharedObjectSymbolNotFound = 302,
    cudaErrorSharedObjectInitFailed = 303,
    cudaErrorOperatingSystem = 304,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorIllegalState = 401,
    cudaErrorLossyQuery = 402,
    cudaErrorSymbolNotFound = 500,
    /* An answer rather than a failure: cudaStreamQuery and cudaEventQuery return it while work is
       still pending, so polling code has to tell it apart from the other nonzero codes before it
       gives up. */
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchTimeout = 702,
    cudaErrorLaunchIncompatibleTexturing = 703,
    cudaErrorPeerAccessAlreadyEnabled = 704,
    cudaErrorPeerAccessNotEnabled = 705,
    cudaErrorSetOnActiveProcess = 708,
    cudaErrorContextIsDestroyed = 709,
    cudaErrorAssert = 710,
    cudaErrorTooManyPeers = 711,
    cudaErrorHostMemoryAlreadyRegistered = 712,
    cudaErrorHostMemoryNotRegistered = 713,
    cudaErrorHardwareStackError = 714,
    cudaErrorIllegalInstruction = 715,
    cudaErrorMisalignedAddress = 716,
    cudaErrorInvalidAddressSpace = 717,
    cudaErrorInvalidPc = 718,
    cudaErrorLaunchFailure = 719,
    cudaErrorCooperativeLaunchTooLarge = 720,
    cudaErrorTensorMemoryLeak = 721,
    cudaErrorNotPermitted = 800,
    cudaErrorNotSupported = 801,
    cudaErrorSystemNotReady = 802,
    cudaErrorSystemDriverMismatch = 803,
    cudaErrorCompatNotSupportedOnDevice = 804,
    cudaErrorMpsConnectionFailed = 805,
    cudaErrorMpsRpcFailure = 806,
    cudaErrorMpsServerNotReady = 807,
    cudaErrorMpsMaxClientsReached = 808,
    cudaErrorMpsMaxConnectionsReached = 809,
    cudaErrorMpsClientTerminated = 810,
    cudaErrorCdpNotSupported = 811,
    cudaErrorCdpVersionMismatch = 812,
    cudaErrorStreamCaptureUnsupported = 900,
    cudaErrorStreamCaptureInvalidated = 901,
    cudaErrorStreamCaptureMerge = 902,
    cudaErrorStreamCaptureUnmatched = 903,
    cudaErrorStreamCaptureUnjoined = 904,
    cudaErrorStreamCaptureIsolation = 905,
    cudaErrorStreamCaptureImplicit = 906,
    cudaErrorCapturedEvent = 907,
    cudaErrorStreamCaptureWrongThread = 908,
    cudaErrorTimeout = 909,
    cudaErrorGraphExecUpdateFailure = 910,
    cudaErrorExternalDevice = 911,
    cudaErrorInvalidClusterSize = 912,
    cudaErrorFunctionNotLoaded = 913,
    cudaErrorInvalidResourceType = 914,
    cudaErrorInvalidResourceConfiguration = 915,
    cudaErrorStreamDetached = 917,
    cudaErrorUnknown = 999,
    cudaErrorApiFailureBase = 10000 /* deprecated */
};
/* The name the API's functions return. It is a plain alias of the enumeration, so cudaError_t and
   enum cudaError mix freely and C callers can leave out the enum keyword. */
typedef enum cudaError cudaError_t;

/* The first four values are two bits: the low bit is set when the destination is a device, the
   next when the source is. A copy from host to device is 0 * 2 + 1 = 1, and one from device to
   host is 1 * 2 + 0 = 2. The value 4 is outside this scheme, so code that takes the bits apart
   must handle cudaMemcpyDefault first. */
enum cudaMemcpyKind QORCURT_INT_ENUM {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4 /* each side is what its pointer is, as with unified addressing */
};
/* Repeating the tag as a typedef lets C code write the type without the enum keyword; C++ accepts
   the repetition as the same type. The enumerations and structures below follow this pattern where
   the alias has the tag's own name. */
typedef enum cudaMemcpyKind cudaMemcpyKind;

/* Streams and events: 0 is the legacy default stream; the two default
 * streams have fixed handles, as have the streams of kernel code's launches
 * that run after their parent grid (tail launch) or on their own. */
typedef struct CUstream_st* cudaStream_t;
/* A pointer to a structure that is left incomplete here, so callers can hold and compare the
   handle but not look inside. Since streams and events point to different structures, the compiler
   rejects one passed for the other. */
typedef struct CUevent_st* cudaEvent_t;
#ifdef __cplusplus
/* These handles are small numbers, not addresses of stream objects, so they have to be compared
   against before a handle is dereferenced. In C++ a reinterpret_cast is no constant expression,
   which rules them out as constexpr initializers. */
#define cudaStreamLegacy (reinterpret_cast<cudaStream_t>(0x1))
#define cudaStreamPerThread (reinterpret_cast<cudaStream_t>(0x2))
#define cudaStreamTailLaunch (reinterpret_cast<cudaStream_t>(0x3))
#define cudaStreamFireAndForget (reinterpret_cast<cudaStream_t>(0x4))
#else
/* C has no reinterpret_cast, hence the second spelling. The numbers must stay equal to those of
   the C++ branch, because C and C++ sources of one program may hand these handles to each other. */
#define cudaStreamLegacy ((cudaStream_t)0x1)
#define cudaStreamPerThread ((cudaStream_t)0x2)
#define cudaStreamTailLaunch ((cudaStream_t)0x3)
#define cudaStreamFireAndForget ((cudaStream_t)0x4)
#endif

/* A creation flag, not a handle, although the names are close to those above. The compiler does
   not catch the mix-up: a literal 0 also converts to a null pointer, so cudaStreamDefault passed
   as a stream means handle 0. */
#define cudaStreamDefault 0x0u
#define cudaStreamNonBlocking 0x1u

/* Event flags are separate bits and combine with a bitwise or. Events shared between processes
   have to go without timing, so they are made with 0x2 | 0x4 = 0x6. */
#define cudaEventDefault 0x0u
#define cudaEventBlockingSync 0x1u
#define cudaEventDisableTiming 0x2u
#define cudaEventInterprocess 0x4u

#define cudaEventWaitDefault 0x0u

/* The runtime hands user_data back as it got it and does not know what it points to. The
   pointed-to data must therefore live until the callback has run, which can be well after the call
   that queued it returns. */
typedef void(CUDART_CB* cudaStreamCallback_t)(cudaStream_t stream, cudaError_t status, void* user_data);
/* Unlike cudaStreamCallback_t, this gets neither the stream nor a status, so whatever the function
   has to know must be reachable through user_data. */
typedef void(CUDART_CB* cudaHostFn_t)(void* user_data);

enum cudaFuncAttribute QORCURT_INT_ENUM {
    /* The attributes start at 8, not 0, so a range check needs both ends: a value is listed here
       when it is at least 8 and below cudaFuncAttributeMax. */
    cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
    cudaFuncAttributePreferredSharedMemoryCarveout = 9,
    cudaFuncAttributeClusterDimMustBeSet = 10,
    cudaFuncAttributeRequiredClusterWidth = 11,
    cudaFuncAttributeRequiredClusterHeight = 12,
    cudaFuncAttributeRequiredClusterDepth = 13,
    cudaFuncAttributeNonPortableClusterSizeAllowed = 14,
    cudaFuncAttributeClusterSchedulingPolicyPreference = 15,
    /* Without a number it takes the previous value plus one, 15 + 1 = 16, which is one past the
       last real attribute. An attribute added just before it moves it along; one added after it
       would fall outside the range. */
    cudaFuncAttributeMax
};
typedef enum cudaFuncAttribute cudaFuncAttribute;

/* Launch, stream and kernel-node attributes. */
enum cudaAccessProperty QORCURT_INT_ENUM {
    cudaAccessPropertyNormal = 0,
    cudaAccessPropertyStreaming = 1,
    cudaAccessPropertyPersisting = 2
};
typedef enum cudaAccessProperty cudaAccessProperty;

/* A window of global memory and the share of its accesses that should persist
 * in the L2 cache; a CPU has no such cache, so it is kept and reported only. */
struct cudaAccessPolicyWindow {
    void* base_ptr;
    size_t num_bytes;
    /* A share between 0 and 1: about that part of the accesses to the window gets hitProp and the
       rest gets missProp. With 0.75, roughly three accesses in four are treated as hitProp says. */
    float hitRatio;
    enum cudaAccessProperty hitProp;
    enum cudaAccessProperty missProp;
};
typedef struct cudaAccessPolicyWindow cudaAccessPolicyWindow;

enum cudaSynchronizationPolicy QORCURT_INT_ENUM {
    /* Counting starts at 1, so a structure cleared to zero holds none of these policies. Code that
       passes the synchronization attribute has to set syncPolicy explicitly, even for the
       automatic choice. */
    cudaSyncPolicyAuto = 1,
    cudaSyncPolicySpin = 2,
    cudaSyncPolicyYield = 3,
    cudaSyncPolicyBlockingSync = 4
};
typedef enum cudaSynchronizationPolicy cudaSynchronizationPolicy;

enum cudaClusterSchedulingPolicy QORCURT_INT_ENUM {
    cudaClusterSchedulingPolicyDefault = 0,
    cudaClusterSchedulingPolicySpread = 1,
    cudaClusterSchedulingPolicyLoadBalancing = 2
};
typedef enum cudaClusterSchedulingPolicy cudaClusterSchedulingPolicy;

/* These are logical domains, the ones a launch names. cudaLaunchMemSyncDomainMap turns them into
   the physical domain numbers, of which cudaDevAttrMemSyncDomainCount gives the count. */
enum cudaLaunchMemSyncDomain QORCURT_INT_ENUM { cudaLaunchMemSyncDomainDefault = 0, cudaLaunchMemSyncDomainRemote = 1 };
typedef enum cudaLaunchMemSyncDomain cudaLaunchMemSyncDomain;

struct cudaLaunchMemSyncDomainMap_st {
    /* The trailing underscore is needed because default is a keyword in C and C++. Both members
       hold the number of the physical domain that the logical domain of that name maps to. */
    unsigned char default_;
    unsigned char remote;
};
typedef struct cudaLaunchMemSyncDomainMap_st cudaLaunchMemSyncDomainMap;

enum cudaLaunchAttributeID QORCURT_INT_ENUM {
    /* Being zero, it makes a cleared entry of an attribute list one to skip, so a caller can
       switch an attribute off in place without moving the entries after it or changing the count. */
    cudaLaunchAttributeIgnore = 0,
    cudaLaunchAttributeAccessPolicyWindow = 1,
    cudaLaunchAttributeCooperative = 2,
    cudaLaunchAttributeSynchronizationPolicy = 3,
    cudaLaunchAttributeClusterDimension = 4,
    cudaLaunchAttributeClusterSchedulingPolicyPreference = 5,
    cudaLaunchAttributeProgrammaticStreamSerialization = 6,
    cudaLaunchAttributeProgrammaticEvent = 7,
    cudaLaunchAttributePriority = 8,
    cudaLaunchAttributeMemSyncDomainMap = 9,
    cudaLaunchAttributeMemSyncDomain = 10,
    cudaLaunchAttributePreferredClusterDimension = 11,
    cudaLaunchAttributeLaunchCompletionEvent = 12,
    cudaLaunchAttributeDeviceUpdatableKernelNode = 13,
    cudaLaunchAttributePreferredSharedMemoryCarveout = 14
};
typedef enum cudaLaunchAttributeID cudaLaunchAttributeID;

union cudaLaunchAttributeValue {
    /* Fixes the union at 64 bytes whatever the other members need. The largest,
       accessPolicyWindow, takes 8 + 8 + 4 + 4 + 4 = 28 bytes, or 32 with padding, on a 64-bit
       platform. A new member of up to 64 bytes thus leaves the layout of attribute arrays
       unchanged. */
    char pad[64];
    struct cudaAccessPolicyWindow accessPolicyWindow;
    int cooperative;
    enum cudaSynchronizationPolicy syncPolicy;
    struct {
        /* Cluster sides are counted in blocks, not threads, and the grid must divide evenly by
           them. A grid of 8 by 4 blocks with clusters of 2 by 2 by 1 makes 4 * 2 = 8 clusters. */
        unsigned int x;
        unsigned int y;
        unsigned int z;
    } clusterDim;
    enum cudaClusterSchedulingPolicy clusterSchedulingPolicyPreference;
    int programmaticStreamSerializationAllowed;
    struct {
        cudaEvent_t event;
        int flags;
        int triggerAtBlockStart;
    } programmaticEvent;
    /* Smaller numbers are more urgent, as for stream priorities: -1 goes ahead of 0. */
    int priority;
    cudaLaunchMemSyncDomainMap memSyncDomainMap;
    enum cudaLaunchMemSyncDomain memSyncDomain;
    struct {
        unsigned int x;
        unsigned int y;
        unsigned int z;
    } preferredClusterDim;
    struct {
        cudaEvent_t event;
        int flags;
    } launchCompletionEvent;
    /* Unsigned, while cudaSharedmemCarveoutDefault is -1. Stored here, the default becomes
       4294967295 with a 32-bit unsigned int, so a reader must convert the field back to int before
       comparing it with a signed value. */
    unsigned int sharedMemCarveout;
};
typedef union cudaLaunchAttributeValue cudaLaunchAttributeValue;

struct cudaLaunchAttribute_st {
    /* Tells which member of val is in use. The union carries no mark of its own, so id and val
       have to be set together, and changing the id alone makes the old bytes be read as another
       type. */
    enum cudaLaunchAttributeID id;
    /* Puts val at offset 8 however wide the compiler makes the enumeration: with four bytes the
       padding is 8 - 4 = 4, with one byte it would be 7. On a 64-bit platform the entry is then 8
       + 64 = 72 bytes, the stride of an attrs array. */
    char pad[8 - sizeof(enum cudaLaunchAttributeID)];
    cudaLaunchAttributeValue val;
};
typedef struct cudaLaunchAttribute_st cudaLaunchAttribute;

/* Stream attributes are the launch attributes under other names, the same type and the same
   numbers, so functions for one accept the other. A switch cannot list both names of an attribute,
   since that would repeat a case value. */
typedef enum cudaLaunchAttributeID cudaStreamAttrID;
typedef union cudaLaunchAttributeValue cudaStreamAttrValue;
/* These are macros because an enumerator cannot be given a second name outside its enumeration.
   The subset that applies to streams is not a run of numbers (1, 3, 9, 10 and 8), so it cannot be
   tested with a range check. */
#define cudaStreamAttributeAccessPolicyWindow cudaLaunchAttributeAccessPolicyWindow
#define cudaStreamAttributeSynchronizationPolicy cudaLaunchAttributeSynchronizationPolicy
#define cudaStreamAttributeMemSyncDomainMap cudaLaunchAttributeMemSyncDomainMap
#define cudaStreamAttributeMemSyncDomain cudaLaunchAttributeMemSyncDomain
#define cudaStreamAttributePriority cudaLaunchAttributePriority

/* Kernel nodes share the launch types in the same way as streams, but with a different subset: the
   cooperative, cluster and carveout attributes are here, while the synchronization policy has no
   name for nodes. */
typedef enum cudaLaunchAttributeID cudaKernelNodeAttrID;
typedef union cudaLaunchAttributeValue cudaKernelNodeAttrValue;
#define cudaKernelNodeAttributeAccessPolicyWindow cudaLaunchAttributeAccessPolicyWindow
#define cudaKernelNodeAttributeCooperative cudaLaunchAttributeCooperative
#define cudaKernelNodeAttributePriority cudaLaunchAttributePriority
#define cudaKernelNodeAttributeClusterDimension cudaLaunchAttributeClusterDimension
#define cudaKernelNodeAttributeClusterSchedulingPolicyPreference cudaLaunchAttributeClusterSchedulingPolicyPreference
#define cudaKernelNodeAttributeMemSyncDomainMap cudaLaunchAttributeMemSyncDomainMap
#define cudaKernelNodeAttributeMemSyncDomain cudaLaunchAttributeMemSyncDomain
#define cudaKernelNodeAttributePreferredSharedMemoryCarveout cudaLaunchAttributePreferredSharedMemoryCarveout

/* Shared memory banks are four bytes wide on every device since 5.0. */
enum cudaSharedMemConfig QORCURT_INT_ENUM {
    /* The values are codes, not widths: a four-byte bank is 1 and an eight-byte bank is 2. Code
       that needs the width has to translate. */
    cudaSharedMemBankSizeDefault = 0,
    cudaSharedMemBankSizeFourByte = 1,
    cudaSharedMemBankSizeEightByte = 2
};
typedef enum cudaSharedMemConfig cudaSharedMemConfig;

typedef struct cudaLaunchConfig_st {
    dim3 gridDim;
    dim3 blockDim;
    /* Bytes added at launch on top of the shared memory the kernel declares itself, which
       cudaFuncAttributes reports as sharedSizeBytes. Both parts count against the limit per block. */
    size_t dynamicSmemBytes;
    cudaStream_t stream;
    /* An array of numAttrs entries, counted in entries and not bytes. The structure holds just the
       pointer, so copying a configuration does not copy the attributes, and the array must outlive
       the launch call that reads it. */
    cudaLaunchAttribute* attrs;
    unsigned int numAttrs;
} cudaLaunchConfig_t;

/* Pinned, registered and managed host memory. */
#define cudaHostAllocDefault 0x0u
/* The allocation flags are bits and combine: pinned memory that is both portable and mapped is 0x1
   | 0x2 = 0x3. */
#define cudaHostAllocPortable 0x1u
#define cudaHostAllocMapped 0x2u
#define cudaHostAllocWriteCombined 0x4u

#define cudaHostRegisterDefault 0x0u
#define cudaHostRegisterPortable 0x1u
#define cudaHostRegisterMapped 0x2u
/* The registration flags match the allocation flags up to 0x2 and part here: 0x4 means
   write-combined memory in cudaHostAlloc but I/O memory in cudaHostRegister. One set must not be
   passed on as the other. */
#define cudaHostRegisterIoMemory 0x4u
#define cudaHostRegisterReadOnly 0x8u

/* Who may use managed memory: streams of whichever device, the host alone, or one stream at first.
   This set has no zero default, unlike the two above, so a flags argument of 0 names none of these
   choices. */
#define cudaMemAttachGlobal 0x1u
#define cudaMemAttachHost 0x2u
#define cudaMemAttachSingle 0x4u

enum cudaMemoryAdvise QORCURT_INT_ENUM {
    /* Advice comes in pairs, an odd number to set and the next even number to undo it: 3 sets the
       preferred location and 4 unsets it. A new pair has to keep both halves together if code
       relies on this. */
    cudaMemAdviseSetReadMostly = 1,
    cudaMemAdviseUnsetReadMostly = 2,
    cudaMemAdviseSetPreferredLocation = 3,
    cudaMemAdviseUnsetPreferredLocation = 4,
    cudaMemAdviseSetAccessedBy = 5,
    cudaMemAdviseUnsetAccessedBy = 6
};
typedef enum cudaMemoryAdvise cudaMemoryAdvise;

enum cudaMemLocationType QORCURT_INT_ENUM {
    /* Zero is no place at all, so a cudaMemLocation that was cleared but not filled in can be
       recognized as unset. */
    cudaMemLocationTypeInvalid = 0,
    cudaMemLocationTypeDevice = 1,
    cudaMemLocationTypeHost = 2,
    cudaMemLocationTypeHostNuma = 3,
    cudaMemLocationTypeHostNumaCurrent = 4
};
typedef enum cudaMemLocationType cudaMemLocationType;

struct cudaMemLocation {
    cudaMemLocationType type;
    /* What the number means depends on type: a device ordinal for a device and a NUMA node for
       cudaMemLocationTypeHostNuma. For the host and for the current NUMA node it carries no
       information. */
    int id;
};
typedef struct cudaMemLocation cudaMemLocation;

enum cudaMemoryType QORCURT_INT_ENUM {
    /* Mind the numbers when converting: here the host is 1 and a device is 2, while in
       cudaMemLocationType a device is 1 and the host is 2. Casting one enumeration to the other
       swaps them. The zero value stands for ordinary host memory that the runtime has no record
       of. */
    cudaMemoryTypeUnregistered = 0,
    cudaMemoryTypeHost = 1,
    cudaMemoryTypeDevice = 2,
    cudaMemoryTypeManaged = 3
};
typedef enum cudaMemoryType cudaMemoryType;

struct cudaPointerAttributes {
    cudaMemoryType type;
    int device;
    void* devicePointer;
    void* hostPointer;
};
typedef struct cudaPointerAttributes cudaPointerAttributes;

/* A device's identity. */
struct CUuuid_st {
    /* Raw bytes, not text: there is no terminator, and zero bytes may occur inside. Printing them
       in hexadecimal needs a cast to unsigned char, because where char is signed a byte 0xF0 would
       be widened and show as fffffff0. */
    char bytes[16];
};
typedef struct CUuuid_st cudaUUID_t;

/* What a simulated device says about itself. */
struct cudaDeviceProp {
    char name[256];
    size_t totalGlobalMem;
    size_t sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    size_t memPitch;
    int maxThreadsPerBlock;
    /* The limit along x, y and z. A block has to satisfy these and also maxThreadsPerBlock for the
       product: if both limits were 1024, a block of 1024 by 2 by 1 would pass along each axis yet
       have 2048 threads and be too large. */
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate; /* kHz */
    size_t totalConstMem;
    /* The compute capability in two parts: 7.5 is major 7 and minor 5. Comparing versions means
       comparing major first and minor when those are equal. */
    int major;
    int minor;
    size_t textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;
    int kernelExecTimeoutEnabled;
    int integrated;
    int canMapHostMemory;
    int computeMode; /* a cudaComputeMode */
    int concurrentKernels;
    int ECCEnabled;
    int pciBusID;
    int pciDeviceID;
    int pciDomainID;
    int asyncEngineCount;
    int unifiedAddressing;
    int memoryClockRate; /* kHz */
    int memoryBusWidth;  /* bits */
    int l2CacheSize;
    int maxThreadsPerMultiProcessor;
    size_t sharedMemPerMultiprocessor;
    int regsPerMultiprocessor;
    int managedMemory;
    int isMultiGpuBoard;
    int concurrentManagedAccess;
    int pageableMemoryAccess;
    int cooperativeLaunch;
    /* The larger limit a kernel gets after asking for it with
       cudaFuncAttributeMaxDynamicSharedMemorySize; without that request sharedMemPerBlock applies. */
    size_t sharedMemPerBlockOptin;
    int maxBlocksPerMultiProcessor;
    /* The other documented fields. */
    cudaUUID_t uuid;
    char luid[8];
    unsigned int luidDeviceNodeMask;
    int maxTexture1D;
    int maxTexture1DMipmap;
    int maxTexture1DLinear;
    int maxTexture2D[2];
    int maxTexture2DMipmap[2];
    /* Three entries although the texture has two dimensions: width, height and pitch, in the order
       of the attributes 70 to 72 below. The layered arrays likewise end with the number of layers
       after their sides. */
    int maxTexture2DLinear[3];
    int maxTexture2DGather[2];
    int maxTexture3D[3];
    int maxTexture3DAlt[3];
    int maxTextureCubemap;
    int maxTexture1DLayered[2];
    int maxTexture2DLayered[3];
    int maxTextureCubemapLayered[2];
    int maxSurface1D;
    int maxSurface2D[2];
    int maxSurface3D[3];
    int maxSurface1DLayered[2];
    int maxSurface2DLayered[3];
    int maxSurfaceCubemap;
    int maxSurfaceCubemapLayered[2];
    size_t surfaceAlignment;
    size_t texturePitchAlignment;
    int tccDriver;
    int streamPrioritiesSupported;
    int globalL1CacheSupported;
    int localL1CacheSupported;
    int multiGpuBoardGroupID;
    int hostNativeAtomicSupported;
    int singleToDoublePrecisionPerfRatio;
    int computePreemptionSupported;
    int canUseHostPointerForRegisteredMem;
    int cooperativeMultiDeviceLaunch;
    int pageableMemoryAccessUsesHostPageTables;
    int directManagedMemAccessFromHost;
    int persistingL2CacheMaxSize;
    int accessPolicyMaxWindowSize;
    size_t reservedSharedMemPerBlock;
    int hostRegisterSupported;
    int sparseCudaArraySupported;
    int hostRegisterReadOnlySupported;
    int timelineSemaphoreInteropSupported;
    int gpuDirectRDMASupported;
    unsigned int gpuDirectRDMAFlushWritesOptions;
    int gpuDirectRDMAWritesOrdering;
    int deferredMappingCudaArraySupported;
    int ipcEventSupported;
    int clusterLaunch;
    int unifiedFunctionPointers;
    int memoryPoolsSupported;
};
typedef struct cudaDeviceProp cudaDeviceProp;

/* Simulated devices are all in the default mode: any number of host threads
 * may use one. */
enum cudaComputeMode QORCURT_INT_ENUM {
    cudaComputeModeDefault = 0,
    cudaComputeModeExclusive = 1,
    cudaComputeModeProhibited = 2,
    cudaComputeModeExclusiveProcess = 3
};
typedef enum cudaComputeMode cudaComputeMode;

/* Every documented attribute but the memory pools' (with them); any other
 * value gives cudaErrorInvalidValue. */
enum cudaDeviceAttr QORCURT_INT_ENUM {
    /* The numbers are not in order of the list: the first group jumps from 20 to 31 and the second
       fills in 21 to 30. Before giving a new attribute a number, look for it in both groups. */
    cudaDevAttrMaxThreadsPerBlock = 1,
    cudaDevAttrMaxBlockDimX = 2,
    cudaDevAttrMaxBlockDimY = 3,
    cudaDevAttrMaxBlockDimZ = 4,
    cudaDevAttrMaxGridDimX = 5,
    cudaDevAttrMaxGridDimY = 6,
    cudaDevAttrMaxGridDimZ = 7,
    cudaDevAttrMaxSharedMemoryPerBlock = 8,
    cudaDevAttrTotalConstantMemory = 9,
    cudaDevAttrWarpSize = 10,
    cudaDevAttrMaxPitch = 11,
    cudaDevAttrMaxRegistersPerBlock = 12,
    cudaDevAttrClockRate = 13,
    cudaDevAttrTextureAlignment = 14,
    cudaDevAttrGpuOverlap = 15,
    cudaDevAttrMultiProcessorCount = 16,
    cudaDevAttrKernelExecTimeout = 17,
    cudaDevAttrIntegrated = 18,
    cudaDevAttrCanMapHostMemory = 19,
    cudaDevAttrComputeMode = 20,
    cudaDevAttrConcurrentKernels = 31,
    cudaDevAttrEccEnabled = 32,
    cudaDevAttrPciBusId = 33,
    cudaDevAttrPciDeviceId = 34,
    cudaDevAttrMemoryClockRate = 36,
    cudaDevAttrGlobalMemoryBusWidth = 37,
    cudaDevAttrL2CacheSize = 38,
    cudaDevAttrMaxThreadsPerMultiProcessor = 39,
    cudaDevAttrAsyncEngineCount = 40,
    cudaDevAttrUnifiedAddressing = 41,
    cudaDevAttrPciDomainId = 50,
    cudaDevAttrComputeCapabilityMajor = 75,
    cudaDevAttrComputeCapabilityMinor = 76,
    cudaDevAttrMaxSharedMemoryPerMultiprocessor = 81,
    cudaDevAttrMaxRegistersPerMultiprocessor = 82,
    cudaDevAttrManagedMemory = 83,
    cudaDevAttrIsMultiGpuBoard = 84,
    cudaDevAttrPageableMemoryAccess = 88,
    cudaDevAttrConcurrentManagedAccess = 89,
    cudaDevAttrCooperativeLaunch = 95,
    cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
    cudaDevAttrMaxBlocksPerMultiprocessor = 106,
    /* The rest of the documented attributes. */
    cudaDevAttrMaxTexture1DWidth = 21,
    cudaDevAttrMaxTexture2DWidth = 22,
    cudaDevAttrMaxTexture2DHeight = 23,
    cudaDevAttrMaxTexture3DWidth = 24,
    cudaDevAttrMaxTexture3DHeight = 25,
    cudaDevAttrMaxTexture3DDepth = 26,
    cudaDevAttrMaxTexture2DLayeredWidth = 27,
    cudaDevAttrMaxTexture2DLayeredHeight = 28,
    cudaDevAttrMaxTexture2DLayeredLayers = 29,
    cudaDevAttrSurfaceAlignment = 30,
    cudaDevAttrTccDriver = 35,
    cudaDevAttrMaxTexture1DLayeredWidth = 42,
    cudaDevAttrMaxTexture1DLayeredLayers = 43,
    cudaDevAttrMaxTexture2DGatherWidth = 45,
    cudaDevAttrMaxTexture2DGatherHeight = 46,
    cudaDevAttrMaxTexture3DWidthAlt = 47,
    cudaDevAttrMaxTexture3DHeightAlt = 48,
    cudaDevAttrMaxTexture3DDepthAlt = 49,
    cudaDevAttrTexturePitchAlignment = 51,
    cudaDevAttrMaxTextureCubemapWidth = 52,
    cudaDevAttrMaxTextureCubemapLayeredWidth = 53,
    cudaDevAttrMaxTextureCubemapLayeredLayers = 54,
    cudaDevAttrMaxSurface1DWidth = 55,
    cudaDevAttrMaxSurface2DWidth = 56,
    cudaDevAttrMaxSurface2DHeight = 57,
    cudaDevAttrMaxSurface3DWidth = 58,
    cudaDevAttrMaxSurface3DHeight = 59,
    cudaDevAttrMaxSurface3DDepth = 60,
    cudaDevAttrMaxSurface1DLayeredWidth = 61,
    cudaDevAttrMaxSurface1DLayeredLayers = 62,
    cudaDevAttrMaxSurface2DLayeredWidth = 63,
    cudaDevAttrMaxSurface2DLayeredHeight = 64,
    cudaDevAttrMaxSurface2DLayeredLayers = 65,
    cudaDevAttrMaxSurfaceCubemapWidth = 66,
    cudaDevAttrMaxSurfaceCubemapLayeredWidth = 67,
    cudaDevAttrMaxSurfaceCubemapLayeredLayers = 68,
    cudaDevAttrMaxTexture1DLinearWidth = 69,
    cudaDevAttrMaxTexture2DLinearWidth = 70,
    cudaDevAttrMaxTexture2DLinearHeight = 71,
    cudaDevAttrMaxTexture2DLinearPitch = 72,
    cudaDevAttrMaxTexture2DMipmappedWidth = 73,
    cudaDevAttrMaxTexture2DMipmappedHeight = 74,
    cudaDevAttrMaxTexture1DMipmappedWidth = 77,
    cudaDevAttrStreamPrioritiesSupported = 78,
    cudaDevAttrGlobalL1CacheSupported = 79,
    cudaDevAttrLocalL1CacheSupported = 80,
    cudaDevAttrMultiGpuBoardGroupID = 85,
    cudaDevAttrHostNativeAtomicSupported = 86,
    cudaDevAttrSingleToDoublePrecisionPerfRatio = 87,
    cudaDevAttrComputePreemptionSupported = 90,
    cudaDevAttrCanUseHostPointerForRegisteredMem = 91,
    cudaDevAttrCooperativeMultiDeviceLaunch = 96,
    cudaDevAttrCanFlushRemoteWrites = 98,
    cudaDevAttrHostRegisterSupported = 99,
    cudaDevAttrPageableMemoryAccessUsesHostPageTables = 100,
    cudaDevAttrDirectManagedMemAccessFromHost = 101,
    cudaDevAttrMaxPersistingL2CacheSize = 108,
    cudaDevAttrMaxAccessPolicyWindowSize = 109,
    cudaDevAttrReservedSharedMemoryPerBlock = 111,
    cudaDevAttrSparseCudaArraySupported = 112,
    cudaDevAttrHostRegisterReadOnlySupported = 113,
    cudaDevAttrTimelineSemaphoreInteropSupported = 114,
    cudaDevAttrGPUDirectRDMASupported = 116,
    cudaDevAttrGPUDirectRDMAFlushWritesOptions = 117,
    cudaDevAttrGPUDirectRDMAWritesOrdering = 118,
    cudaDevAttrClusterLaunch = 120,
    cudaDevAttrDeferredMappingCudaArraySupported = 121,
    cudaDevAttrIpcEventSupport = 125,
    cudaDevAttrMemSyncDomainCount = 126,
    cudaDevAttrNumaConfig = 130,
    cudaDevAttrNumaId = 131,
    cudaDevAttrMpsEnabled = 133,
    cudaDevAttrHostNumaId = 134,
    /* Shares the value 114 with cudaDevAttrTimelineSemaphoreInteropSupported, so both names ask
       the same question. A switch or a table keyed by value can have just one entry for the two. */
    cudaDevAttrMaxTimelineSemaphoreInteropSupported = 114,
    cudaDevAttrMemoryPoolsSupported = 115,
    cudaDevAttrMemoryPoolSupportedHandleTypes = 119
};
typedef enum cudaDeviceAttr cudaDeviceAttr;

/* The limits cudaDeviceSetLimit keeps; any other gives
 * cudaErrorUnsupportedLimit. */
enum cudaLimit QORCURT_INT_ENUM {
    /* The unit of a limit depends on which it is: the stack, printf buffer and heap limits are
       bytes, whereas the sync depth counts levels and the pending launch limit counts launches. */
    cudaLimitStackSize = 0x00,
    cudaLimitPrintfFifoSize = 0x01,
    cudaLimitMallocHeapSize = 0x02,
    cudaLimitDevRuntimeSyncDepth = 0x03,
    cudaLimitDevRuntimePendingLaunchCount = 0x04,
    cudaLimitMaxL2FetchGranularity = 0x05,
    cudaLimitPersistingL2CacheSize = 0x06
};
typedef enum cudaLimit cudaLimit;

/* Device flags: at most one scheduling choice. cudaDeviceBlockingSync is
 * deprecated: it is the older name of cudaDeviceScheduleBlockingSync. */
#define cudaDeviceScheduleAuto 0x00u
#define cudaDeviceScheduleSpin 0x01u
#define cudaDeviceScheduleYield 0x02u
#define cudaDeviceScheduleBlockingSync 0x04u
#define cudaDeviceBlockingSync 0x04u
/* Covers the three scheduling bits, 0x1 | 0x2 | 0x4, and leaves the others out: flags of 0x0c
   masked with it give 0x04, blocking sync, with cudaDeviceMapHost dropped. A masked value with two
   bits set, such as 0x03, breaks the rule of one choice. */
#define cudaDeviceScheduleMask 0x07u
#define cudaDeviceMapHost 0x08u
#define cudaDeviceLmemResizeToMax 0x10u

/* CUDA arrays: opaque handles to memory laid out for textures and surfaces,
 * their channel formats, and the extents, positions and pitched pointers of
 * 3D copies. Extents count elements for arrays and bytes (width) for linear
 * memory. */
enum cudaChannelFormatKind QORCURT_INT_ENUM {
    /* The first four kinds describe how channel bits are read and rely on the widths in
       cudaChannelFormatDesc. Kinds such as the normalized and block-compressed ones below fix the
       layout by themselves. */
    cudaChannelFormatKindSigned = 0,
    cudaChannelFormatKindUnsigned = 1,
    cudaChannelFormatKindFloat = 2,
    cudaChannelFormatKindNone = 3,
    cudaChannelFormatKindNV12 = 4,
    /* The name ends in bits per channel and number of channels, so 8X4 is four channels of 8 bits,
       4 bytes an element. Fetches see such integers as fractions: unsigned ones from 0 to 1,
       signed ones from -1 to 1. */
    cudaChannelFormatKindUnsignedNormalized8X1 = 5,
    cudaChannelFormatKindUnsignedNormalized8X2 = 6,
    cudaChannelFormatKindUnsignedNormalized8X4 = 7,
    cudaChannelFormatKindUnsignedNormalized16X1 = 8,
    cudaChannelFormatKindUnsignedNormalized16X2 = 9,
    cudaChannelFormatKindUnsignedNormalized16X4 = 10,
    cudaChannelFormatKindSignedNormalized8X1 = 11,
    cudaChannelFormatKindSignedNormalized8X2 = 12,
    cudaChannelFormatKindSignedNormalized8X4 = 13,
    cudaChannelFormatKindSignedNormalized16X1 = 14,
    cudaChannelFormatKindSignedNormalized16X2 = 15,
    cudaChannelFormatKindSignedNormalized16X4 = 16,
    /* Compressed formats store blocks of 4 by 4 texels, not single ones. Formats 1 and 4 take 8
       bytes a block and the others 16, so an 8 by 8 image is four blocks: 32 bytes in format 1 and
       64 in format 7. */
    cudaChannelFormatKindUnsignedBlockCompressed1 = 17,
    cudaChannelFormatKindUnsignedBlockCompressed1SRGB = 18,
    cudaChannelFormatKindUnsignedBlockCompressed2 = 19,
    cudaChannelFormatKindUnsignedBlockCompressed2SRGB = 20,
    cudaChannelFormatKindUnsignedBlockCompressed3 = 21,
    cudaChannelFormatKindUnsignedBlockCompressed3SRGB = 22,
    cudaChannelFormatKindUnsignedBlockCompressed4 = 23,
    cudaChannelFormatKindSignedBlockCompressed4 = 24,
    cudaChannelFormatKindUnsignedBlockCompressed5 = 25,
    cudaChannelFormatKindSignedBlockCompressed5 = 26,
    cudaChannelFormatKindUnsignedBlockCompressed6H = 27,
    cudaChannelFormatKindSignedBlockCompressed6H = 28,
    cudaChannelFormatKindUnsignedBlockCompressed7 = 29,
    cudaChannelFormatKindUnsignedBlockCompressed7SRGB = 30,
    /* Three channels of 10 bits and one of 2, packed in 32 bits. The channels do not fall on byte
       boundaries, so they have to be taken apart with shifts. */
    cudaChannelFormatKindUnsignedNormalized1010102 = 31
};
typedef enum cudaChannelFormatKind cudaChannelFormatKind;

/* Bits of each channel and their kind. */
struct cudaChannelFormatDesc {
    /* Widths are in bits, and 0 marks a channel that is absent. The element size is their sum
       divided by 8: 16, 16, 0, 0 is two channels in 4 bytes, and 32 four times is 16 bytes. */
    int x;
    int y;
    int z;
    int w;
    enum cudaChannelFormatKind f;
};
typedef struct cudaChannelFormatDesc cudaChannelFormatDesc;

typedef struct cudaArray* cudaArray_t;
/* For functions that just read an array. A cudaArray_t converts to it without a cast, but not the
   other way round, so a source array cannot be passed on by accident as a destination. */
typedef const struct cudaArray* cudaArray_const_t;
typedef struct cudaMipmappedArray* cudaMipmappedArray_t;
typedef const struct cudaMipmappedArray* cudaMipmappedArray_const_t;

#define cudaArrayDefault 0x00u
/* Array flags are bits and combine: a layered cubemap is 0x01 | 0x04 = 0x05. */
#define cudaArrayLayered 0x01u
#define cudaArraySurfaceLoadStore 0x02u
#define cudaArrayCubemap 0x04u
#define cudaArrayTextureGather 0x08u

struct cudaExtent {
    size_t width;
    size_t height;
    /* Copies cover width * height * depth, so a flat region needs depth 1; with 0 it would be
       empty. Creating an array is different: there a height or depth of 0 says that the array
       lacks that dimension. */
    size_t depth;
};
typedef struct cudaExtent cudaExtent;

struct cudaPos {
    size_t x;
    size_t y;
    size_t z;
};
typedef struct cudaPos cudaPos;

/* Linear memory of rows pitch bytes apart: xsize bytes of ysize rows are
 * the logical width and height. */
struct cudaPitchedPtr {
    void* ptr;
    size_t pitch;
    size_t xsize;
    /* More than a description when there are several slices: they lie pitch * ysize bytes apart.
       With pitch 512 and ysize 4, the byte at x 8, y 2, z 1 is at 1 * 2048 + 2 * 512 + 8 = 3080
       from ptr, so a wrong ysize shifts the slices after the first. */
    size_t ysize;
};
typedef struct cudaPitchedPtr cudaPitchedPtr;

/* Each side is an array (with srcPos or dstPos in elements) or a pitched
 * pointer (positions' x in bytes), never both. */
struct cudaMemcpy3DParms {
    /* A null array is what shows that the side uses its pitched pointer, so the structure should
       be cleared before the fields are filled in; leftover bytes here would look like a second
       source. */
    cudaArray_t srcArray;
    struct cudaPos srcPos;
    struct cudaPitchedPtr srcPtr;
    cudaArray_t dstArray;
    struct cudaPos dstPos;
    struct cudaPitchedPtr dstPtr;
    /* The width counts elements as soon as an array takes part and bytes when both sides are
       linear. A row of 64 floats is thus 64 in a copy to an array and 256 between two pitched
       pointers. */
    struct cudaExtent extent;
    enum cudaMemcpyKind kind;
};
typedef struct cudaMemcpy3DParms cudaMemcpy3DParms;

struct cudaMemcpy3DPeerParms {
    cudaArray_t srcArray;
    struct cudaPos srcPos;
    struct cudaPitchedPtr srcPtr;
    /* The peer form names the devices of both sides in place of the copy kind, since a direction
       between host and device would not tell which two devices are meant. */
    int srcDevice;
    cudaArray_t dstArray;
    struct cudaPos dstPos;
    struct cudaPitchedPtr dstPtr;
    int dstDevice;
    struct cudaExtent extent;
};
typedef struct cudaMemcpy3DPeerParms cudaMemcpy3DPeerParms;
/* Kernels' attributes, cache preferences and occupancy. */
struct cudaFuncAttributes {
    size_t sharedSizeBytes; /* static shared memory */
    size_t constSizeBytes;
    size_t localSizeBytes;
    /* The limit for this kernel, which can be lower than the device's field of the same name
       because it depends on the resources the kernel uses. Block sizes are to be checked against
       this one. */
    int maxThreadsPerBlock;
    int numRegs;
    int ptxVersion;    /* major * 10 + minor */
    int binaryVersion; /* major * 10 + minor */
    int cacheModeCA;
    int maxDynamicSharedSizeBytes;
    int preferredShmemCarveout;
    int clusterDimMustBeSet;
    int requiredClusterWidth;
    int requiredClusterHeight;
    int requiredClusterDepth;
    int clusterSchedulingPolicyPreference;
    int nonPortableClusterSizeAllowed;
    int reserved[16];
};
typedef struct cudaFuncAttributes cudaFuncAttributes;

enum cudaFuncCache QORCURT_INT_ENUM {
    cudaFuncCachePreferNone = 0,
    cudaFuncCachePreferShared = 1,
    cudaFuncCachePreferL1 = 2,
    cudaFuncCachePreferEqual = 3
};
typedef enum cudaFuncCache cudaFuncCache;

/* Carveouts are percentages of the shared memory and L1 together, or these. */
enum cudaSharedCarveout QORCURT_INT_ENUM {
    /* Negative so that it cannot be confused with a percentage, for which 0 is a real choice.
       Values between 0 and 100 that have no name here are valid too, and the fixed int type makes
       converting them to this enumeration well defined. */
    cudaSharedmemCarveoutDefault = -1,
    cudaSharedmemCarveoutMaxL1 = 0,
    cudaSharedmemCarveoutMaxShared = 100
};
typedef enum cudaSharedCarveout cudaSharedCarveout;

#define cudaOccupancyDefault 0x00u
#define cudaOccupancyDisableCachingOverride 0x01u

/* Stream-ordered allocation: memory pools. */
typedef struct CUmemPoolHandle_st* cudaMemPool_t;

enum cudaMemPoolAttr QORCURT_INT_ENUM {
    /* The pool functions take the value through a void pointer, so the attribute alone decides its
       type. Passing the address of an int for one of the unsigned long long attributes would have
       8 bytes read or written where there are 4. */
    cudaMemPoolReuseFollowEventDependencies = 0x1,   /* int */
    cudaMemPoolReuseAllowOpportunistic = 0x2,        /* int */
    cudaMemPoolReuseAllowInternalDependencies = 0x3, /* int */
    /* Bytes of unused memory the pool may hold on to before it tries to give some back. A higher
       value makes repeated allocation cheaper at the price of memory kept reserved. */
    cudaMemPoolAttrReleaseThreshold = 0x4,           /* unsigned long long */
    cudaMemPoolAttrReservedMemCurrent = 0x5,         /* unsigned long long, read only */
    cudaMemPoolAttrReservedMemHigh = 0x6,            /* unsigned long long, reset to 0 only */
    cudaMemPoolAttrUsedMemCurrent = 0x7,             /* unsigned long long, read only */
    cudaMemPoolAttrUsedMemHigh = 0x8                 /* unsigned long long, reset to 0 only */
};
typedef enum cudaMemPoolAttr cudaMemPoolAttr;

enum cudaMemAllocationType QORCURT_INT_ENUM {
    cudaMemAllocationTypeInvalid = 0x0,
    cudaMemAllocationTypePinned = 0x1,
    /* The largest 32-bit int, not a kind of allocation. In C, where the type is not fixed, it also
       keeps a compiler from choosing a narrower one for the enumeration. */
    cudaMemAllocationTypeMax = 0x7FFFFFFF
};
typedef enum cudaMemAllocationType cudaMemAllocationType;

enum cudaMemAllocationHandleType QORCURT_INT_ENUM {
    cudaMemHandleTypeNone = 0x0,
    /* The handle types are bits, and handleTypes in cudaMemPoolProps can hold several: 0x2 | 0x4 =
       0x6 for both Win32 kinds. In C++ the or yields an int, which needs a cast back to this type. */
    cudaMemHandleTypePosixFileDescriptor = 0x1,
    cudaMemHandleTypeWin32 = 0x2,
    cudaMemHandleTypeWin32Kmt = 0x4,
    cudaMemHandleTypeFabric = 0x8
};
typedef enum cudaMemAllocationHandleType cudaMemAllocationHandleType;

enum cudaMemAccessFlags QORCURT_INT_ENUM {
    cudaMemAccessFlagsProtNone = 0,
    cudaMemAccessFlagsProtRead = 1,
    /* Bit 1 is reading and bit 2 is writing, so 1 + 2 = 3. Writing without reading, which would be
       2, is not offered. */
    cudaMemAccessFlagsProtReadWrite = 3
};
typedef enum cudaMemAccessFlags cudaMemAccessFlags;

struct cudaMemAccessDesc {
    struct cudaMemLocation location;
    enum cudaMemAccessFlags flags;
};
typedef struct cudaMemAccessDesc cudaMemAccessDesc;

struct cudaMemPoolProps {
    enum cudaMemAllocationType allocType;
    enum cudaMemAllocationHandleType handleTypes;
    struct cudaMemLocation location;
    void* win32SecurityAttributes;
    size_t maxSize; /* bytes the pool may reserve; 0 is the device's memory */
    unsigned short usage;
    /* With usage this fills 2 + 54 = 56 bytes, which makes the structure 32 + 56 = 88 bytes on a
       64-bit platform, a multiple of 8 without padding at the end. A field added later has to take
       its bytes from here to keep the size. */
    unsigned char reserved[54];
};
typedef struct cudaMemPoolProps cudaMemPoolProps;

/* What a texture or surface object reads: an array, a mipmapped array,
 * linear memory, or pitched 2D memory; and the optional view of an array
 * (a range of its levels and layers). */
enum cudaResourceType QORCURT_INT_ENUM {
    cudaResourceTypeArray = 0x00,
    cudaResourceTypeMipmappedArray = 0x01,
    cudaResourceTypeLinear = 0x02,
    cudaResourceTypePitch2D = 0x03
};
typedef enum cudaResourceType cudaResourceType;

enum cudaResourceViewFormat QORCURT_INT_ENUM {
    cudaResViewFormatNone = 0x00,
    cudaResViewFormatUnsignedChar1 = 0x01,
    cudaResViewFormatUnsignedChar2 = 0x02,
    cudaResViewFormatUnsignedChar4 = 0x03,
    cudaResViewFormatSignedChar1 = 0x04,
    cudaResViewFormatSignedChar2 = 0x05,
    cudaResViewFormatSignedChar4 = 0x06,
    cudaResViewFormatUnsignedShort1 = 0x07,
    cudaResViewFormatUnsignedShort2 = 0x08,
    cudaResViewFormatUnsignedShort4 = 0x09,
    cudaResViewFormatSignedShort1 = 0x0a,
    cudaResViewFormatSignedShort2 = 0x0b,
    cudaResViewFormatSignedShort4 = 0x0c,
    cudaResViewFormatUnsignedInt1 = 0x0d,
    cudaResViewFormatUnsignedInt2 = 0x0e,
    cudaResViewFormatUnsignedInt4 = 0x0f,
    cudaResViewFormatSignedInt1 = 0x10,
    cudaResViewFormatSignedInt2 = 0x11,
    cudaResViewFormatSignedInt4 = 0x12,
    cudaResViewFormatHalf1 = 0x13,
    cudaResViewFormatHalf2 = 0x14,
    cudaResViewFormatHalf4 = 0x15,
    cudaResViewFormatFloat1 = 0x16,
    cudaResViewFormatFloat2 = 0x17,
    cudaResViewFormatFloat4 = 0x18,
    /* A compressed view lies over an array of 32-bit unsigned integers in which one element holds
       a block of 4 by 4 texels. The view's width and height are therefore four times the array's:
       64 by 64 elements are viewed as 256 by 256 texels. */
    cudaResViewFormatUnsignedBlockCompressed1 = 0x19,
    cudaResViewFormatUnsignedBlockCompressed2 = 0x1a,
    cudaResViewFormatUnsignedBlockCompressed3 = 0x1b,
    cudaResViewFormatUnsignedBlockCompressed4 = 0x1c,
    cudaResViewFormatSignedBlockCompressed4 = 0x1d,
    cudaResViewFormatUnsignedBlockCompressed5 = 0x1e,
    cudaResViewFormatSignedBlockCompressed5 = 0x1f,
    cudaResViewFormatUnsignedBlockCompressed6H = 0x20,
    cudaResViewFormatSignedBlockCompressed6H = 0x21,
    cudaResViewFormatUnsignedBlockCompressed7 = 0x22
};
typedef enum cudaResourceViewFormat cudaResourceViewFormat;

struct cudaResourceDesc {
    /* Selects the member of res that is in use. The members overlap, so it must be read first: the
       same bytes are a handle for an array and an address for linear memory. */
    enum cudaResourceType resType;
    union {
        struct {
            cudaArray_t array;
        } array;
        struct {
            cudaMipmappedArray_t mipmap;
        } mipmap;
        struct {
            void* devPtr;
            struct cudaChannelFormatDesc desc;
            /* The whole length in bytes, whereas the pitched form below gives its width in
               elements. A buffer of 100 floats is 400 here. */
            size_t sizeInBytes;
        } linear;
        struct {
            void* devPtr;
            struct cudaChannelFormatDesc desc;
            /* In elements, while pitchInBytes is in bytes: rows of 100 elements of 16 bytes need a
               pitch of at least 1600, rounded up to the device's texturePitchAlignment. */
            size_t width;
            size_t height;
            size_t pitchInBytes;
        } pitch2D;
    } res;
};
typedef struct cudaResourceDesc cudaResourceDesc;

struct cudaResourceViewDesc {
    enum cudaResourceViewFormat format;
    size_t width;
    size_t height;
    size_t depth;
    unsigned int firstMipmapLevel;
    /* Inclusive, as is lastLayer: levels 0 to 2 are three levels, and equal first and last values
       select one. */
    unsigned int lastMipmapLevel;
    unsigned int firstLayer;
    unsigned int lastLayer;
};
typedef struct cudaResourceViewDesc cudaResourceViewDesc;
/* --- Graphs and stream capture --- */

typedef struct CUgraph_st* cudaGraph_t;
typedef struct CUgraphNode_st* cudaGraphNode_t;
/* The executable form made from a cudaGraph_t. The graph is the description that can still be
   edited; edits to it after instantiation do not reach an existing executable, which has to be
   updated or made anew. */
typedef struct CUgraphExec_st* cudaGraphExec_t;
/* An integer and not a pointer to a structure, so the compiler does not distinguish it from other
   numbers of this type. Kernels receive it as an argument to set the condition. */
typedef unsigned long long cudaGraphConditionalHandle;

enum cudaGraphNodeType QORCURT_INT_ENUM {
    cudaGraphNodeTypeKernel = 0x00,
    cudaGraphNodeTypeMemcpy = 0x01,
    cudaGraphNodeTypeMemset = 0x02,
    cudaGraphNodeTypeHost = 0x03,
    cudaGraphNodeTypeGraph = 0x04,
    cudaGraphNodeTypeEmpty = 0x05,
    cudaGraphNodeTypeWaitEvent = 0x06,
    cudaGraphNodeTypeEventRecord = 0x07,
    cudaGraphNodeTypeExtSemaphoreSignal = 0x08,
    cudaGraphNodeTypeExtSemaphoreWait = 0x09,
    cudaGraphNodeTypeMemAlloc = 0x0a,
    cudaGraphNodeTypeMemFree = 0x0b,
    cudaGraphNodeTypeConditional = 0x0d,
    /* Follows 0x0d and so is 14, though 13 types are listed, because 0x0c is skipped. That makes
       it right as the size of a table indexed by type, with one unused slot, but wrong as the
       number of types. */
    cudaGraphNodeTypeCount
};
typedef enum cudaGraphNodeType cudaGraphNodeType;

enum cudaStreamCaptureStatus QORCURT_INT_ENUM {
    cudaStreamCaptureStatusNone = 0,
    cudaStreamCaptureStatusActive = 1,
    /* A capture broken by an error or a forbidden operation stays in this state until it is ended,
       so code that checks for capturing should not treat it as None. */
    cudaStreamCaptureStatusInvalidated = 2
};
typedef enum cudaStreamCaptureStatus cudaStreamCaptureStatus;

enum cudaStreamCaptureMode QORCURT_INT_ENUM {
    cudaStreamCaptureModeGlobal = 0,
    cudaStreamCaptureModeThreadLocal = 1,
    cudaStreamCaptureModeRelaxed = 2
};
typedef enum cudaStreamCaptureMode cudaStreamCaptureMode;

/* Zero, so it cannot be detected with a bitwise and; adding is what happens when
   cudaStreamSetCaptureDependencies is absent. Setting replaces the stream's dependencies instead
   of extending them. */
#define cudaStreamAddCaptureDependencies 0x0u
#define cudaStreamSetCaptureDependencies 0x1u

struct cudaKernelNodeParams {
    void* func;
    dim3 gridDim;
    dim3 blockDim;
    unsigned int sharedMemBytes;
    /* One pointer per kernel argument, in order, to where its value is stored. The alternative is
       extra, which passes the arguments packed in one buffer; a caller uses one of the two and
       leaves the other null. */
    void** kernelParams;
    void** extra;
};
typedef struct cudaKernelNodeParams cudaKernelNodeParams;
/* Here the V2 name is the same type and not a second layout, so both kinds of caller share one
   structure. C++ overloads for the two names would clash as redefinitions. */
typedef struct cudaKernelNodeParams cudaKernelNodeParamsV2;

/* height rows of width elements of elementSize (1, 2 or 4) bytes, pitch
 * bytes apart. */
struct cudaMemsetParams {
    void* dst;
    size_t pitch;
    /* Holds up to four bytes, of which the low elementSize are what an element can take:
       0x01020304 with an elementSize of 2 leaves 0x0304. A row covers width * elementSize bytes,
       so 100 elements of 4 bytes need a pitch of at least 400 when there are several rows. */
    unsigned int value;
    unsigned int elementSize;
    size_t width;
    size_t height;
};
typedef struct cudaMemsetParams cudaMemsetParams;
typedef struct cudaMemsetParams cudaMemsetParamsV2;

struct cudaHostNodeParams {
    cudaHostFn_t fn;
    /* A graph can be launched many times and passes this same pointer in its launches, so the data
       must stay alive as long as the graph can run and must not be freed by the function on its
       first call. */
    void* userData;
};
typedef struct cudaHostNodeParams cudaHostNodeParams;
typedef struct cudaHostNodeParams cudaHostNodeParamsV2;

struct cudaChildGraphNodeParams {
    cudaGraph_t graph;
};
struct cudaEventRecordNodeParams {
    cudaEvent_t event;
};
struct cudaEventWaitNodeParams {
    cudaEvent_t event;
};
struct cudaMemFreeNodeParams {
    void* dptr;
};
/* A graph's allocation: the pool it would come from, who may access it,
 * its size; dptr is the address, fixed when the node is made. */
struct cudaMemAllocNodeParams {
    struct cudaMemPoolProps poolProps;
    /* An array of accessDescCount entries that is only read through this pointer. The structure
       does not own it, and a copy of the structure points to the same entries. */
    const struct cudaMemAccessDesc* accessDescs;
    size_t accessDescCount;
    size_t bytesize;
    void* dptr;
};
typedef struct cudaMemAllocNodeParams cudaMemAllocNodeParams;
typedef struct cudaMemAllocNodeParams cudaMemAllocNodeParamsV2;
struct cudaMemcpyNodeParams {
    int flags;
    /* With flags it makes 4 + 12 = 16 bytes ahead of copyParams, which starts with a pointer and
       so needs no further padding. */
    int reserved[3];
    struct cudaMemcpy3DParms copyParams;
};

enum cudaGraphConditionalNodeType QORCURT_INT_ENUM {
    /* For an if, a nonzero condition runs the body once; a while repeats its body until the
       condition is zero; a switch uses the value as the index of the body to run, counted from 0. */
    cudaGraphCondTypeIf = 0,
    cudaGraphCondTypeWhile = 1,
    cudaGraphCondTypeSwitch = 2
};
typedef enum cudaGraphConditionalNodeType cudaGraphConditionalNodeType;

/* The condition's value at each launch is the default unless this flag is
 * left out, in which case it keeps what device code last set. */
#define cudaGraphCondAssignDefault 0x1u

struct cudaConditionalNodeParams {
    cudaGraphConditionalHandle handle;
    cudaGraphConditionalNodeType type;
    /* The number of body graphs, and so the length of the array phGraph_out points to. A switch of
       size 3 with the value 1 runs phGraph_out[1]; with the value 3 it runs none. */
    unsigned int size;
    cudaGraph_t* phGraph_out; /* the body graphs, owned by the node */
};
typedef struct cudaConditionalNodeParams cudaConditionalNodeParams;

/* For cudaGraphAddNode: the node types built from parameters alone. */
struct cudaGraphNodeParams {
    cudaGraphNodeType type;
    int reserved0[3];
    union {
        /* Sets the union's size at 29 * 8 = 232 bytes, well above its largest member, memcpy, with
           176 on a 64-bit platform. The structure is then 4 + 12 + 232 + 8 = 256 bytes, and new
           node types up to 232 bytes can be added without changing it. */
        long long reserved1[29];
        struct cudaKernelNodeParams kernel;
        struct cudaMemcpyNodeParams memcpy;
        struct cudaMemsetParams memset;
        struct cudaHostNodeParams host;
        struct cudaChildGraphNodeParams graph;
        struct cudaEventWaitNodeParams eventWait;
        struct cudaEventRecordNodeParams eventRecord;
        struct cudaMemAllocNodeParams alloc;
        struct cudaMemFreeNodeParams free;
        struct cudaConditionalNodeParams conditional;
    };
    long long reserved2;
};
typedef struct cudaGraphNodeParams cudaGraphNodeParams;

/* Edge data other than the default (all zero) is not supported. */
struct cudaGraphEdgeData {
    unsigned char from_port;
    unsigned char to_port;
    unsigned char type;
    /* Rounds the three fields up to 8 bytes. These bytes belong to the all-zero default too, so
       clear the whole structure rather than set the three named fields. */
    unsigned char reserved[5];
};
typedef struct cudaGraphEdgeData cudaGraphEdgeData;

enum cudaGraphExecUpdateResult QORCURT_INT_ENUM {
    cudaGraphExecUpdateSuccess = 0x0,
    cudaGraphExecUpdateError = 0x1,
    cudaGraphExecUpdateErrorTopologyChanged = 0x2,
    cudaGraphExecUpdateErrorNodeTypeChanged = 0x3,
    cudaGraphExecUpdateErrorFunctionChanged = 0x4,
    cudaGraphExecUpdateErrorParametersChanged = 0x5,
    cudaGraphExecUpdateErrorNotSupported = 0x6,
    cudaGraphExecUpdateErrorUnsupportedFunctionChange = 0x7,
    cudaGraphExecUpdateErrorAttributesChanged = 0x8
};
typedef enum cudaGraphExecUpdateResult cudaGraphExecUpdateResult;

struct cudaGraphExecUpdateResultInfo {
    cudaGraphExecUpdateResult result;
    cudaGraphNode_t errorNode;
    /* Used with errorNode when the mismatch is in an edge: the edge then runs from this node to
       errorNode. For problems of a single node it is null. */
    cudaGraphNode_t errorFromNode;
};
typedef struct cudaGraphExecUpdateResultInfo cudaGraphExecUpdateResultInfo;

enum cudaGraphInstantiateFlags QORCURT_INT_ENUM {
    /* The flags are bits and combine in the wider flags field of cudaGraphInstantiateParams:
       freeing on launch together with node priorities is 1 | 8 = 9. */
    cudaGraphInstantiateFlagAutoFreeOnLaunch = 1,
    cudaGraphInstantiateFlagUpload = 2,
    cudaGraphInstantiateFlagDeviceLaunch = 4,
    cudaGraphInstantiateFlagUseNodePriority = 8
};
typedef enum cudaGraphInstantiateFlags cudaGraphInstantiateFlags;

enum cudaGraphInstantiateResult QORCURT_INT_ENUM {
    cudaGraphInstantiateSuccess = 0,
    cudaGraphInstantiateError = 1,
    cudaGraphInstantiateInvalidStructure = 2,
    cudaGraphInstantiateNodeOperationNotSupported = 3,
    cudaGraphInstantiateMultipleDevicesNotSupported = 4,
    cudaGraphInstantiateConditionalHandleUnused = 5
};
typedef enum cudaGraphInstantiateResult cudaGraphInstantiateResult;

struct cudaGraphInstantiateParams {
    unsigned long long flags;
    /* Matters with cudaGraphInstantiateFlagUpload, which does the upload on this stream during
       instantiation. The flag and the stream belong together. */
    cudaStream_t uploadStream;
    /* This and result_out are written by the call, while the two fields above are read by it. They
       name the node at fault and the reason, in more detail than the returned cudaError_t. */
    cudaGraphNode_t errNode_out;
    cudaGraphInstantiateResult result_out;
};
typedef struct cudaGraphInstantiateParams cudaGraphInstantiateParams;

enum cudaGraphMemAttributeType QORCURT_INT_ENUM {
    /* Used memory comes first here and reserved memory second, the opposite of cudaMemPoolAttr,
       where reserved is 5 and 6 and used is 7 and 8. Adding an offset therefore does not turn one
       enumeration into the other. */
    cudaGraphMemAttrUsedMemCurrent = 0x0,
    cudaGraphMemAttrUsedMemHigh = 0x1,
    cudaGraphMemAttrReservedMemCurrent = 0x2,
    cudaGraphMemAttrReservedMemHigh = 0x3
};
typedef enum cudaGraphMemAttributeType cudaGraphMemAttributeType;

#define cudaGraphDebugDotFlagsVerbose 0x1u

#undef QORCURT_INT_ENUM

#endif
