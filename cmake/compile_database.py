"""What the compile database says of one source, for the checks that read code as the compiler does."""

import os
import shlex


def compiler_arguments(entry):
    """The entry's compiler and its flags, without the source it compiles or the object it writes."""
    args = entry['arguments'] if 'arguments' in entry else shlex.split(entry['command'])
    out, skip = [args[0]], False
    for arg in args[1:]:
        if skip:
            skip = False
            continue
        if arg in ('-o', '-c'):
            skip = arg == '-o'
            continue
        if arg == entry['file'] or os.path.join(entry['directory'], arg) == entry['file']:
            continue
        out.append(arg)
    return out
