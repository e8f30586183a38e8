// Error texts, the per-thread last error and the sticky errors of devices.
#include "internal.hpp"
#include "tool_reports.hpp"
#include "qorcurt/checks.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

namespace {

// Written by fail() and reset by cudaGetLastError. Calls that succeed do not touch it, so an error
// stays here through later successful calls until it is read. A failure on one thread is not
// visible on another.
thread_local cudaError_t last_error = cudaSuccess;

// Kernel code and host code on one CPU thread keep their last errors apart.
cudaError_t& last_error_slot()
{
    // A landing is set while the thread runs kernel code. Returning a reference lets the same
    // choice serve for reading, writing and resetting, so a kernel's failed call cannot replace
    // the error that the host code on this thread has yet to read.
    return qorcurt::internal::current_landing != nullptr ? qorcurt::internal::kernel_last_error : last_error;
}

// Counts the calls of fail() over all threads, whether or not the program looks at the errors. It
// is atomic because threads may fail at the same moment.
std::atomic<unsigned long long> errors{0};

// Devices left unusable by a kernel, with the error each returns from now on.
class sticky_errors {
public:
    // The first call creates the one instance, and simultaneous first calls still create only one.
    // It is not deleted, so the mutex and the map stay usable while static objects are being
    // destroyed.
    static sticky_errors& get()
    {
        static auto* instance = new sticky_errors;  // kernels may still fail during exit
        return *instance;
    }

    // The device's sticky error, or cudaSuccess. It is asked on every read of the last error, so
    // the usual case of no error is answered from an atomic word without taking the mutex.
    cudaError_t of(int device)
    {
        // A zero bit proves that the device has no error. A set bit only suggests one, because
        // device numbers 64 apart share a bit. The acquire pairs with the release in set() and
        // clear().
        if ((qorcurt::internal::sticky_devices.load(std::memory_order_acquire) & bit(device)) == 0) return cudaSuccess;
        const std::lock_guard<std::mutex> lock(mutex_);
        // The map has the final word. The entry can be absent although the bit was set: either
        // another device with the same bit has the error, or clear() removed it between the load
        // and the lock.
        const auto it = errors_.find(device);
        return it == errors_.end() ? cudaSuccess : it->second;
    }

    // Marks the device as unusable until clear() is called for it. Any thread may call this, and
    // all threads see the result.
    void set(int device, cudaError_t error)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // emplace leaves an existing entry alone, so the first error is kept: if an illegal
        // address is followed by a launch failure, the device goes on reporting the illegal
        // address, which is nearer to the cause.
        errors_.emplace(device, error);
        // Done while the mutex is held. Otherwise a clear() for a device sharing the bit could
        // search the map before the insertion and drop the bit after it, and of() would then miss
        // this error.
        qorcurt::internal::sticky_devices.fetch_or(bit(device), std::memory_order_release);
    }

    // Forgets the device's error and, if no other device needs it, the bit as well. Clearing a
    // device that has no error does no harm.
    void clear(int device)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        errors_.erase(device);
        // The bit may stand for several devices. If 0 and 64 both have errors and 0 is cleared,
        // the entry of 64 keeps the bit set; dropping it would make of(64) report success.
        for (const auto& entry : errors_)
            if (bit(entry.first) == bit(device)) return;
        // The inverted mask has every bit set but one, so the other devices' bits survive.
        qorcurt::internal::sticky_devices.fetch_and(~bit(device), std::memory_order_release);
    }

private:
    // Device 3 gives 8, and so does device 67. The remainder keeps the shift below the width of
    // the word, the 64-bit one allows shifts past 31, and the cast to unsigned keeps the remainder
    // from being negative.
    static std::uint64_t bit(int device) { return std::uint64_t{1} << (static_cast<unsigned int>(device) % 64); }

    // Guards the map, and also every change of the bits in sticky_devices so that the two stay in
    // step. Only the first load in of() goes without it.
    std::mutex mutex_;
    // Holds only devices that have an error; a device that is absent is in order.
    std::map<int, cudaError_t> errors_;
};

// Both strings are literals, so the pointers handed to callers stay valid for the whole run and
// must not be freed.
struct error_text {
    cudaError_t code;
    const char* name;
    const char* text;
};

// Searched from the top, so the order of rows has no effect on the result as long as each code
// appears once. An error code added to the runtime needs a row here, or its name and text come out
// as the unrecognized ones. The table is a compile-time constant and can be used even before main
// begins.
constexpr error_text error_texts[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorCudartUnloading, "cudaErrorCudartUnloading", "driver shutting down"},
    {cudaErrorProfilerDisabled, "cudaErrorProfilerDisabled", "profiler disabled while using external profiling tool"},
    {cudaErrorProfilerNotInitialized, "cudaErrorProfilerNotInitialized",
     "profiler not initialized: call cudaProfilerInitialize()"},
    {cudaErrorProfilerAlreadyStarted, "cudaErrorProfilerAlreadyStarted", "profiler already started"},
    {cudaErrorProfilerAlreadyStopped, "cudaErrorProfilerAlreadyStopped", "profiler already stopped"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidHostPointer, "cudaErrorInvalidHostPointer", "invalid host pointer"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidTexture, "cudaErrorInvalidTexture", "invalid texture reference"},
    {cudaErrorInvalidTextureBinding, "cudaErrorInvalidTextureBinding", "texture is not bound to a pointer"},
    {cudaErrorInvalidChannelDescriptor, "cudaErrorInvalidChannelDescriptor", "invalid channel descriptor"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorAddressOfConstant, "cudaErrorAddressOfConstant", "invalid address of constant"},
    {cudaErrorTextureFetchFailed, "cudaErrorTextureFetchFailed", "fetch from texture failed"},
    {cudaErrorTextureNotBound, "cudaErrorTextureNotBound", "cannot fetch from a texture that is not bound"},
    {cudaErrorSynchronizationError, "cudaErrorSynchronizationError", "incorrect use of __syncthreads()"},
    {cudaErrorInvalidFilterSetting, "cudaErrorInvalidFilterSetting",
     "linear filtering not supported for non-float type"},
    {cudaErrorInvalidNormSetting, "cudaErrorInvalidNormSetting",
     "read as normalized float not supported for 32-bit non float type"},
    {cudaErrorMixedDeviceExecution, "cudaErrorMixedDeviceExecution",
     "device emulation mode and device execution mode cannot be mixed"},
    {cudaErrorNotYetImplemented, "cudaErrorNotYetImplemented", "function not yet implemented"},
    {cudaErrorMemoryValueTooLarge, "cudaErrorMemoryValueTooLarge", "matrix value too large"},
    {cudaErrorStubLibrary, "cudaErrorStubLibrary", "CUDA driver is a stub library"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorCallRequiresNewerDriver, "cudaErrorCallRequiresNewerDriver",
     "API call is not supported in the installed CUDA driver"},
    {cudaErrorInvalidSurface, "cudaErrorInvalidSurface", "invalid surface reference"},
    {cudaErrorDuplicateVariableName, "cudaErrorDuplicateVariableName",
     "duplicate global variable looked up by string name"},
    {cudaErrorDuplicateTextureName, "cudaErrorDuplicateTextureName", "duplicate texture looked up by string name"},
    {cudaErrorDuplicateSurfaceName, "cudaErrorDuplicateSurfaceName", "duplicate surface looked up by string name"},
    {cudaErrorDevicesUnavailable, "cudaErrorDevicesUnavailable", "CUDA-capable device(s) is/are busy or unavailable"},
    {cudaErrorIncompatibleDriverContext, "cudaErrorIncompatibleDriverContext", "incompatible driver context"},
    {cudaErrorMissingConfiguration, "cudaErrorMissingConfiguration", "__global__ function call is not configured"},
    {cudaErrorPriorLaunchFailure, "cudaErrorPriorLaunchFailure", "unspecified launch failure in prior launch"},
    {cudaErrorLaunchMaxDepthExceeded, "cudaErrorLaunchMaxDepthExceeded",
     "launch would exceed maximum depth of nested launches"},
    {cudaErrorLaunchFileScopedTex, "cudaErrorLaunchFileScopedTex",
     "launch failed because kernel uses unsupported, file-scoped textures (texture objects are supported)"},
    {cudaErrorLaunchFileScopedSurf, "cudaErrorLaunchFileScopedSurf",
     "launch failed because kernel uses unsupported, file-scoped surfaces (surface objects are supported)"},
    {cudaErrorSyncDepthExceeded, "cudaErrorSyncDepthExceeded",
     "cudaDeviceSynchronize failed because caller's grid depth exceeds cudaLimitDevRuntimeSyncDepth"},
    {cudaErrorLaunchPendingCountExceeded, "cudaErrorLaunchPendingCountExceeded",
     "launch failed because launch would exceed cudaLimitDevRuntimePendingLaunchCount"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorDeviceNotLicensed, "cudaErrorDeviceNotLicensed", "device doesn't have valid Grid license"},
    {cudaErrorSoftwareValidityNotEstablished, "cudaErrorSoftwareValidityNotEstablished", "integrity checks failed"},
    {cudaErrorStartupFailure, "cudaErrorStartupFailure", "startup failure in cuda runtime"},
    {cudaErrorInvalidKernelImage, "cudaErrorInvalidKernelImage", "device kernel image is invalid"},
    {cudaErrorDeviceUninitialized, "cudaErrorDeviceUninitialized", "invalid device context"},
    {cudaErrorMapBufferObjectFailed, "cudaErrorMapBufferObjectFailed", "mapping of buffer object failed"},
    {cudaErrorUnmapBufferObjectFailed, "cudaErrorUnmapBufferObjectFailed", "unmapping of buffer object failed"},
    {cudaErrorArrayIsMapped, "cudaErrorArrayIsMapped", "array is mapped"},
    {cudaErrorAlreadyMapped, "cudaErrorAlreadyMapped", "resource already mapped"},
    {cudaErrorNoKernelImageForDevice, "cudaErrorNoKernelImageForDevice",
     "no kernel image is available for execution on the device"},
    {cudaErrorAlreadyAcquired, "cudaErrorAlreadyAcquired", "resource already acquired"},
    {cudaErrorNotMapped, "cudaErrorNotMapped", "resource not mapped"},
    {cudaErrorNotMappedAsArray, "cudaErrorNotMappedAsArray", "resource not mapped as array"},
    {cudaErrorNotMappedAsPointer, "cudaErrorNotMappedAsPointer", "resource not mapped as pointer"},
    {cudaErrorECCUncorrectable, "cudaErrorECCUncorrectable", "uncorrectable ECC error encountered"},
    {cudaErrorUnsupportedLimit, "cudaErrorUnsupportedLimit", "limit is not supported on this architecture"},
    {cudaErrorDeviceAlreadyInUse, "cudaErrorDeviceAlreadyInUse",
     "exclusive-thread device already in use by a different thread"},
    {cudaErrorPeerAccessUnsupported, "cudaErrorPeerAccessUnsupported",
     "peer access is not supported between these two devices"},
    {cudaErrorInvalidPtx, "cudaErrorInvalidPtx", "a PTX JIT compilation failed"},
    {cudaErrorInvalidGraphicsContext, "cudaErrorInvalidGraphicsContext", "invalid OpenGL or DirectX context"},
    {cudaErrorNvlinkUncorrectable, "cudaErrorNvlinkUncorrectable",
     "uncorrectable NVLink error detected during the execution"},
    {cudaErrorJitCompilerNotFound, "cudaErrorJitCompilerNotFound", "PTX JIT compiler library not found"},
    {cudaErrorUnsupportedPtxVersion, "cudaErrorUnsupportedPtxVersion",
     "the provided PTX was compiled with an unsupported toolchain."},
    {cudaErrorJitCompilationDisabled, "cudaErrorJitCompilationDisabled", "PTX JIT compilation was disabled"},
    {cudaErrorUnsupportedExecAffinity, "cudaErrorUnsupportedExecAffinity",
     "the provided execution affinity is not supported"},
    {cudaErrorUnsupportedDevSideSync, "cudaErrorUnsupportedDevSideSync",
     "cudaDeviceSynchronize is not supported from device code in this configuration"},
    {cudaErrorContained, "cudaErrorContained", "a contained error occurred on the device"},
    {cudaErrorInvalidSource, "cudaErrorInvalidSource", "invalid source"},
    {cudaErrorFileNotFound, "cudaErrorFileNotFound", "file not found"},
    {cudaErrorSharedObjectSymbolNotFound, "cudaErrorSharedObjectSymbolNotFound", "shared object symbol not found"},
    {cudaErrorSharedObjectInitFailed, "cudaErrorSharedObjectInitFailed", "shared object initialization failed"},
    {cudaErrorOperatingSystem, "cudaErrorOperatingSystem", "OS call failed or operation not supported on this OS"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorIllegalState, "cudaErrorIllegalState", "the operation cannot be performed in the present state"},
    {cudaErrorLossyQuery, "cudaErrorLossyQuery", "attempted introspection would be semantically lossy"},
    {cudaErrorSymbolNotFound, "cudaErrorSymbolNotFound", "named symbol not found"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchTimeout, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
    {cudaErrorLaunchIncompatibleTexturing, "cudaErrorLaunchIncompatibleTexturing",
     "launch uses incompatible texturing mode"},
    {cudaErrorPeerAccessAlreadyEnabled, "cudaErrorPeerAccessAlreadyEnabled", "peer access is already enabled"},
    {cudaErrorPeerAccessNotEnabled, "cudaErrorPeerAccessNotEnabled", "peer access has not been enabled"},
    {cudaErrorSetOnActiveProcess, "cudaErrorSetOnActiveProcess", "cannot set while device is active in this process"},
    {cudaErrorContextIsDestroyed, "cudaErrorContextIsDestroyed", "context is destroyed"},
    {cudaErrorAssert, "cudaErrorAssert", "device-side assert triggered"},
    {cudaErrorTooManyPeers, "cudaErrorTooManyPeers", "peer mapping resources exhausted"},
    {cudaErrorHostMemoryAlreadyRegistered, "cudaErrorHostMemoryAlreadyRegistered",
     "part or all of the requested memory range is already mapped"},
    {cudaErrorHostMemoryNotRegistered, "cudaErrorHostMemoryNotRegistered",
     "pointer does not correspond to a registered memory region"},
    {cudaErrorHardwareStackError, "cudaErrorHardwareStackError", "hardware stack error"},
    {cudaErrorIllegalInstruction, "cudaErrorIllegalInstruction", "an illegal instruction was encountered"},
    {cudaErrorMisalignedAddress, "cudaErrorMisalignedAddress", "misaligned address"},
    {cudaErrorInvalidAddressSpace, "cudaErrorInvalidAddressSpace",
     "operation not supported on global/shared address space"},
    {cudaErrorInvalidPc, "cudaErrorInvalidPc", "invalid program counter"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorCooperativeLaunchTooLarge, "cudaErrorCooperativeLaunchTooLarge", "too many blocks in cooperative launch"},
    {cudaErrorTensorMemoryLeak, "cudaErrorTensorMemoryLeak", "tensor memory not completely freed"},
    {cudaErrorNotPermitted, "cudaErrorNotPermitted", "operation not permitted"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorSystemNotReady, "cudaErrorSystemNotReady", "system not yet initialized"},
    {cudaErrorSystemDriverMismatch, "cudaErrorSystemDriverMismatch",
     "system has unsupported display driver / cuda driver combination"},
    {cudaErrorCompatNotSupportedOnDevice, "cudaErrorCompatNotSupportedOnDevice",
     "forward compatibility was attempted on non supported HW"},
    {cudaErrorMpsConnectionFailed, "cudaErrorMpsConnectionFailed",
     "MPS client failed to connect to the MPS control daemon or the MPS server"},
    {cudaErrorMpsRpcFailure, "cudaErrorMpsRpcFailure",
     "the remote procedural call between the MPS server and the MPS client failed"},
    {cudaErrorMpsServerNotReady, "cudaErrorMpsServerNotReady",
     "MPS server is not ready to accept new MPS client requests"},
    {cudaErrorMpsMaxClientsReached, "cudaErrorMpsMaxClientsReached",
     "the hardware resources required to create MPS client have been exhausted"},
    {cudaErrorMpsMaxConnectionsReached, "cudaErrorMpsMaxConnectionsReached",
     "the hardware resources required to support device connections have been exhausted"},
    {cudaErrorMpsClientTerminated, "cudaErrorMpsClientTerminated", "the MPS client has been terminated by the server"},
    {cudaErrorCdpNotSupported, "cudaErrorCdpNotSupported",
     "is using CUDA Dynamic Parallelism, but the current configuration, like MPS, does not support it"},
    {cudaErrorCdpVersionMismatch, "cudaErrorCdpVersionMismatch",
     "unsupported interaction between different versions of CUDA Dynamic Parallelism"},
    {cudaErrorStreamCaptureUnsupported, "cudaErrorStreamCaptureUnsupported",
     "operation not permitted when stream is capturing"},
    {cudaErrorStreamCaptureInvalidated, "cudaErrorStreamCaptureInvalidated",
     "operation failed due to a previous error during capture"},
    {cudaErrorStreamCaptureMerge, "cudaErrorStreamCaptureMerge",
     "operation would result in a merge of separate capture sequences"},
    {cudaErrorStreamCaptureUnmatched, "cudaErrorStreamCaptureUnmatched",
     "capture was not ended in the same stream as it began"},
    {cudaErrorStreamCaptureUnjoined, "cudaErrorStreamCaptureUnjoined", "capturing stream has unjoined work"},
    {cudaErrorStreamCaptureIsolation, "cudaErrorStreamCaptureIsolation",
     "dependency created on uncaptured work in another stream"},
    {cudaErrorStreamCaptureImplicit, "cudaErrorStreamCaptureImplicit",
     "operation would make the legacy stream depend on a capturing blocking stream"},
    {cudaErrorCapturedEvent, "cudaErrorCapturedEvent",
     "operation not permitted on an event last recorded in a capturing stream"},
    {cudaErrorStreamCaptureWrongThread, "cudaErrorStreamCaptureWrongThread",
     "attempt to terminate a thread-local capture sequence from another thread"},
    {cudaErrorTimeout, "cudaErrorTimeout", "wait operation timed out"},
    {cudaErrorGraphExecUpdateFailure, "cudaErrorGraphExecUpdateFailure",
     "the graph update was not performed because it included changes which violated constraints specific to "
     "instantiated graph update"},
    {cudaErrorExternalDevice, "cudaErrorExternalDevice",
     "an async error has occurred in external entity outside of CUDA"},
    {cudaErrorInvalidClusterSize, "cudaErrorInvalidClusterSize",
     "a kernel launch error has occurred due to cluster misconfiguration"},
    {cudaErrorFunctionNotLoaded, "cudaErrorFunctionNotLoaded",
     "the function handle is not loaded when calling an API that requires a loaded function"},
    {cudaErrorInvalidResourceType, "cudaErrorInvalidResourceType",
     "one or more resources passed in are not valid resource types for the operation"},
    {cudaErrorInvalidResourceConfiguration, "cudaErrorInvalidResourceConfiguration",
     "one or more resources are insufficient or non-applicable for the operation"},
    {cudaErrorStreamDetached, "cudaErrorStreamDetached", "the stream was detached from its capture or was destroyed"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

// The one search behind both the name and the text. It goes through the table row by row, which is
// fast enough for a call made when something has already gone wrong.
const error_text* find_text(cudaError_t error)
{
    // The loop variable must be a reference: its address is returned, and the address of a copy
    // would be invalid as soon as the function ends.
    for (const error_text& e : error_texts)
        if (e.code == error) return &e;
    // A program can cast any integer to the error type, so callers have to expect null.
    return nullptr;
}

}  // namespace

// Only translates the code it is given. It does not read or reset the last error, so it can be
// called between a failure and cudaGetLastError.
const char* cudaGetErrorString(cudaError_t error)
{
    const error_text* e = find_text(error);
    // Differs from the text of cudaErrorUnknown, which has a row of its own and reads "unknown
    // error". This one means that the number itself is not in the table.
    return e ? e->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error)
{
    const error_text* e = find_text(error);
    // The fallback is the same string as for the text, so a caller always gets something printable
    // and never null.
    return e ? e->name : "unrecognized error code";
}

// A sticky error is never cleared, as on a GPU.
cudaError_t cudaGetLastError()
{
    // The sticky error belongs to the device, not to the thread. After cudaSetDevice selects a
    // device in order, the same thread sees its own last error again.
    const cudaError_t sticky = qorcurt::sticky_error(qorcurt::internal::current_device());
    // A reference, so the slot that is read is also the one that is reset, whether this is kernel
    // or host code.
    cudaError_t& slot = last_error_slot();
    const cudaError_t e = slot;
    // The slot is emptied even if the sticky error is what gets returned. With an invalid value in
    // the slot and an illegal address on the device, the call returns the illegal address and the
    // invalid value is gone; the next call returns the illegal address again.
    slot = cudaSuccess;
    return sticky != cudaSuccess ? sticky : e;
}

// Gives the answer cudaGetLastError would give, with the same precedence of the sticky error, but
// leaves the slot alone, so repeated calls return the same until something else changes it.
cudaError_t cudaPeekAtLastError()
{
    const cudaError_t sticky = qorcurt::sticky_error(qorcurt::internal::current_device());
    return sticky != cudaSuccess ? sticky : last_error_slot();
}

namespace qorcurt {

// Lets other parts of the runtime ask about any device, not only the current one. It records
// nothing and does not count as a returned error.
cudaError_t sticky_error(int device) { return sticky_errors::get().of(device); }

}  // namespace qorcurt

namespace qorcurt::internal {

// One bit for each device number modulo 64, set while a device with that remainder has a sticky
// error. It lives outside the class so that it can be tested without a lock. Changes should go
// through sticky_errors, which keeps it in step with the map.
std::atomic<std::uint64_t> sticky_devices{0};

// The common way out for a failed call: it records the error for the thread, counts it, reports it
// if a tool is on, and returns it, so callers can write it in their return statement. The report
// carries the address fail() returns to, which lies in the code that called it.
cudaError_t fail(cudaError_t error)
{
    // Overwrites an earlier error that was not read, so the latest failure is the one kept, unlike
    // a sticky error, where the first one is. Pass real errors only: cudaSuccess would wipe the
    // slot and still be counted, which is why cudaSetDevice tests the injected code before
    // calling.
    last_error_slot() = error;
    ++errors;
    // Under a checking tool every error returned is reported.
    if (any_tool()) report_api_error(error, __builtin_return_address(0));
    return error;
}

// The total so far, over all threads. The difference between two readings tells how many errors
// were returned in between.
unsigned long long errors_returned() { return errors.load(); }

// Does not touch any thread's last error or the count; the error shows when a thread with this
// device current next asks.
void set_sticky_error(int device, cudaError_t error) { sticky_errors::get().set(device, error); }
// Uses the calling thread's current device, so two threads can get different answers at the same
// moment.
cudaError_t current_sticky_error() { return sticky_errors::get().of(current_device()); }
// cudaDeviceReset calls this after releasing the device's memory, which makes the device usable
// again.
void clear_sticky_error(int device) { sticky_errors::get().clear(device); }

}  // namespace qorcurt::internal
