"""The Python test programs of the tree, one package run by pytest (tests/pytest.ini):

    e2e/                the end-to-end scenarios (the built program as a user runs it)
    panel/              the Linux desktop tray in a real panel, and the dialog on screen
    installer/linux/    the Linux installer and the release road on Linux
    installer/windows/  the Windows setup program and the release road on Windows, under Wine

What they share: driver.py (checks, waits, the program under test and one run of it),
wine_desktop.py (the Windows desktop under Wine), harness.py (what a failing scenario reports),
results.py (the closing count of tools/test over every JUnit file).
"""
