// The unit that builds the tools' precompiled header (tools_pch); it has no code.
