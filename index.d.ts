// Types of the bzdelta package: the native module's own six exports, then
// the in-memory calls and verify (docs/api.md).
//
// Every file function takes three file paths, always in this order: the old
// file, the new file and the patch file (verify: the old file and the patch
// file). A path that is not a primitive string makes the call throw at once
// (code "StringExpected"), before any file is touched.

/** The name of a failure, the `code` of every error the module raises. */
export type StatusName =
  | 'Ok' | 'InvalidArg' | 'ObjectExpected' | 'StringExpected' | 'NameExpected'
  | 'FunctionExpected' | 'NumberExpected' | 'BooleanExpected' | 'ArrayExpected'
  | 'GenericFailure' | 'PendingException' | 'Cancelled' | 'EscapeCalledTwice'
  | 'HandleScopeMismatch' | 'CallbackScopeMismatch' | 'QueueFull' | 'Closing'
  | 'BigintExpected' | 'DateExpected' | 'ArrayBufferExpected'
  | 'DetachableArraybufferExpected' | 'WouldDeadlock'
  | 'NoExternalBuffersAllowed' | 'Unknown';

/**
 * What the module throws or rejects with. A failed diff or patch has the code
 * "GenericFailure" and the failure's text as message, for example
 * "No such file or directory (os error 2)"; a wrong argument has the code
 * "StringExpected" and a message such as
 * "Failed to convert JavaScript value `Number 5 ` into native type `String`".
 * An exception thrown by JavaScript code that the module ran (JSON.stringify
 * on a cyclic object, for one) reaches the caller as it was thrown.
 */
export interface BzdeltaError extends Error {
  code: StatusName;
  message: string;
  cause?: unknown;
}

/**
 * The optional fourth argument. Only a plain object (an object literal, or
 * one made by Object.create(null)) is read; any other fourth argument, and
 * properties not listed here, are ignored. An option of the wrong type throws
 * a TypeError with code "ERR_INVALID_ARG_TYPE", a thread count that is not
 * an integer from 1 to 1024, or a memoryLimit that is not a positive safe
 * integer, a RangeError with code "ERR_OUT_OF_RANGE", before any file is
 * touched.
 */
export interface Options {
  /**
   * Write the output to a temporary file in the same folder, flushed to
   * disk, and rename it over the target only when it is complete.
   */
  atomic?: boolean;
  /**
   * Engine threads for this call, the caller's own included (at most the
   * process's shared pool size). Default: the engine decides from the cores
   * and the machine's load. The patch bytes are the same for any value.
   */
  threads?: number;
  /**
   * A memory budget in bytes, a positive integer. A diff whose exact form
   * is expected (from the two files' sizes) to fit in it runs the exact
   * diff, with its bytes; otherwise a bounded-memory match finder makes the
   * patch within it (same format; the same bytes for the same files and
   * budget on every machine), and a budget too small even for that rejects
   * with a message naming the least one. Without one, a pair whose exact
   * diff would need more than the machine's physical memory gets the
   * bounded finder within 1 GiB. A patch given one streams the new file as
   * with `atomic`. See docs/limits.md.
   */
  memoryLimit?: number;
}

export interface DiffOptions extends Options {
  /** Append the checksum trailer (sizes and hashes of both files). */
  checksum?: boolean;
  /**
   * How hard to look for a small patch, an integer from 1 to 9. Default 1,
   * the fastest; higher levels take longer and their patches apply alike.
   */
  level?: number;
}

/** The phases reported to onProgress, in the order they come. */
export type ProgressPhase =
  | 'indexing' | 'scanning' | 'applying'
  /** A diff that ran the bounded-memory finder (`memoryLimit`). */
  | 'bounded-indexing' | 'bounded-scanning';

/**
 * A progress report: `done` units of `total` in `phase`. Indexing counts
 * hundredths of its work, scanning the bytes of the new file (bounded-indexing
 * the bytes of the old file, bounded-scanning those of the new file), applying the
 * bytes of the new file rebuilt: of its size when the patch has a checksum
 * trailer, else of a total of 0 until the last report, which gives the size.
 */
export interface Progress {
  phase: ProgressPhase;
  done: number;
  total: number;
}

/** What only the asynchronous functions take besides Options. */
export interface AsyncOptions {
  /**
   * Cancels the call: the Promise rejects with an AbortError and the output
   * is left as it was (a diff given a signal or an onProgress writes its
   * patch file as with `atomic`). A signal aborted already rejects at once,
   * touching no file.
   */
  signal?: AbortSignal;
  /**
   * Called on the JavaScript thread, at most every 50 ms and once at the end
   * of the work, with the latest report; never after the Promise settles. If
   * it throws, the work is cancelled and the Promise rejects with what was
   * thrown.
   */
  onProgress?: (progress: Progress) => void;
}

/** The rejection of an aborted call, as Node.js's own functions give it. */
export interface AbortError extends Error {
  name: 'AbortError';
  code: 'ABORT_ERR';
  message: 'The operation was aborted';
  /** The signal's reason. */
  cause: unknown;
}

/** Reads oldFile and newFile whole and writes patchFile; blocks the thread. */
export function diffSync(oldFile: string, newFile: string, patchFile: string,
  options?: DiffOptions): void;

/** Rebuilds newFile from oldFile and patchFile; blocks the thread. */
export function patchSync(oldFile: string, newFile: string, patchFile: string,
  options?: Options): void;

/**
 * diffSync on the Node.js worker pool; rejects with a BzdeltaError, or an
 * AbortError when `signal` aborts it.
 */
export function diff(oldFile: string, newFile: string, patchFile: string,
  options?: DiffOptions & AsyncOptions): Promise<void>;

/**
 * patchSync on the Node.js worker pool; rejects with a BzdeltaError, or an
 * AbortError when `signal` aborts it.
 */
export function patch(oldFile: string, newFile: string, patchFile: string,
  options?: Options & AsyncOptions): Promise<void>;

/** Named after the asynchronous diff; cannot be constructed or called. */
export declare class DiffTask {
  private constructor();
}

/** Named after the asynchronous patch; cannot be constructed or called. */
export declare class PatchTask {
  private constructor();
}

/**
 * The bytes the in-memory calls take: a Buffer, any TypedArray, a DataView
 * or an ArrayBuffer. Anything else throws a TypeError with code
 * "ERR_INVALID_ARG_TYPE" at once. The asynchronous calls hold the bytes
 * until they settle; change them meanwhile and the result is undefined.
 */
export type BytesLike = NodeJS.ArrayBufferView | ArrayBufferLike;

/** Options of diffBuffer and diffBufferSync (`atomic` has nothing to write). */
export interface DiffBufferOptions {
  checksum?: boolean;
  threads?: number;
}

/** Options of patchBuffer, verify, verifyBuffer and their Sync forms. */
export interface PatchBufferOptions {
  threads?: number;
}

/** What verify finds when the patch applies to the old file. */
export interface VerifyResult {
  /**
   * A checksum trailer followed the patch stream, and both the old file and
   * the rebuilt bytes matched it; false: the patch applies, but nothing
   * identified the old file's content.
   */
  checked: boolean;
  /** The size of the new file that the patch rebuilds. */
  newSize: number;
}

/** The patch that rebuilds `newBuffer` from `oldBuffer`; blocks the thread. */
export function diffBufferSync(oldBuffer: BytesLike, newBuffer: BytesLike,
  options?: DiffBufferOptions): Buffer;

/** The new bytes that `patchBuffer` rebuilds from `oldBuffer`; blocks the thread. */
export function patchBufferSync(oldBuffer: BytesLike, patchBuffer: BytesLike,
  options?: PatchBufferOptions): Buffer;

/** diffBufferSync on the Node.js worker pool. */
export function diffBuffer(oldBuffer: BytesLike, newBuffer: BytesLike,
  options?: DiffBufferOptions & AsyncOptions): Promise<Buffer>;

/** patchBufferSync on the Node.js worker pool. */
export function patchBuffer(oldBuffer: BytesLike, patchBuffer: BytesLike,
  options?: PatchBufferOptions & AsyncOptions): Promise<Buffer>;

/**
 * Applies patchFile to oldFile as patchSync would, checking the trailer when
 * there is one, and writes nothing; throws what patchSync would throw.
 */
export function verifySync(oldFile: string, patchFile: string,
  options?: PatchBufferOptions): VerifyResult;

/** verifySync on the Node.js worker pool. */
export function verify(oldFile: string, patchFile: string,
  options?: PatchBufferOptions & AsyncOptions): Promise<VerifyResult>;

/** verifySync on bytes; throws what patchBufferSync would throw. */
export function verifyBufferSync(oldBuffer: BytesLike, patchBuffer: BytesLike,
  options?: PatchBufferOptions): VerifyResult;

/** verifyBufferSync on the Node.js worker pool. */
export function verifyBuffer(oldBuffer: BytesLike, patchBuffer: BytesLike,
  options?: PatchBufferOptions & AsyncOptions): Promise<VerifyResult>;
