"""What the benchmark clients read about a server's processes from /proc."""
import os


def pids_of(root):
    """The process and its children (nginx's workers), as strings."""
    out = [root]
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/stat" % p) as f:
                    if f.read().rsplit(")", 1)[1].split()[1] == root:
                        out.append(p)
            except OSError:
                pass
    return out
