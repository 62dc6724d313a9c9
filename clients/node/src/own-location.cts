// The path of this module's file, in the ES build and in the CommonJS one
// alike: a CommonJS module in both, where `__filename` is defined (an ES
// module would need `import.meta`, which the CommonJS build cannot compile).
// The platform package is looked up from here.

export const ownFile: string = __filename;
