# The firmware tests here run once per timing bound (best and worst) by default:
# each that takes the `machine` fixture is a claim under both.
pytest_plugins = ["tessmere.pytest_plugin"]
