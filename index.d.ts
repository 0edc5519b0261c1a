// Types of the bzdelta native module.
//
// Every function takes three file paths, always in this order: the old file,
// the new file and the patch file. A path that is not a primitive string makes
// the call throw at once (code "StringExpected"), before any file is touched.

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

/** Reads oldFile and newFile whole and writes patchFile; blocks the thread. */
export function diffSync(oldFile: string, newFile: string, patchFile: string): void;

/** Rebuilds newFile from oldFile and patchFile; blocks the thread. */
export function patchSync(oldFile: string, newFile: string, patchFile: string): void;

/** diffSync on the Node.js worker pool; rejects with a BzdeltaError. */
export function diff(oldFile: string, newFile: string, patchFile: string): Promise<void>;

/** patchSync on the Node.js worker pool; rejects with a BzdeltaError. */
export function patch(oldFile: string, newFile: string, patchFile: string): Promise<void>;

/** Named after the asynchronous diff; cannot be constructed or called. */
export declare class DiffTask {
  private constructor();
}

/** Named after the asynchronous patch; cannot be constructed or called. */
export declare class PatchTask {
  private constructor();
}
